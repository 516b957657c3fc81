#pragma once

// Where the runtime's messages for the page go on Windows. Until the page has
// loaded they wait in the page channel; then they are delivered in order on
// the window's thread (post() may come from any thread and only asks the
// window to deliver). While the page loads again after a crash they wait
// again. When the launcher continues in the browser, they go to the page
// server.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "shell/page_channel.h"
#include "shell/page_server.h"
#include "shell/runtime.h"

namespace zorvik::shell::win32 {

// Posted to the window when messages for the page are waiting.
inline constexpr UINT kFlushMessage = WM_APP + 1;
// Posted to the window when it is to come to the front.
inline constexpr UINT kPresentMessage = WM_APP + 2;

class WindowTransport final : public Transport {
public:
    explicit WindowTransport(HWND window);

    void post(std::string message) override;
    void close() override;
    bool present() override;

    // Whether the window has been asked to close.
    bool closeRequested();

    // Window thread: the page can receive messages from now on.
    void pageLoaded() { channel_.pageLoaded(); }
    // Window thread: the page is gone until it has loaded again; messages wait.
    void pageGone() { channel_.pageGone(); }

    // Window thread: sends the waiting messages to the page.
    void deliver(const PageChannel::Send& send) { channel_.deliver(send); }

    // Window thread: from now on messages go to `server`, the waiting ones first.
    void forwardTo(PageServer* server);

    // Window thread: the window is gone (called as it is destroyed); later
    // messages are dropped and present() gives false.
    void detach();

private:
    // Asks the window to deliver; false once it is gone.
    bool wake();

    // Read by wake() under the channel's post, which may hold mutex_.
    std::atomic<HWND> window_;
    std::mutex mutex_;
    PageServer* browser_ = nullptr;
    bool close_requested_ = false;
    PageChannel channel_;
};

}  // namespace zorvik::shell::win32
