#pragma once

// Where the runtime's messages for the page go on Windows. Until the page has
// loaded they wait here; then they are delivered in order on the window's
// thread (post() may come from any thread and only asks the window to
// flush). While the page loads again after a crash they wait again. When the
// launcher continues in the browser, they go to the loopback server.

#include <windows.h>

#include <deque>
#include <mutex>
#include <string>

#include "shell/loopback.h"
#include "shell/runtime.h"

namespace zorvik::shell::win32 {

// Posted to the window when messages for the page are waiting.
inline constexpr UINT kFlushMessage = WM_APP + 1;
// Posted to the window when it is to come to the front.
inline constexpr UINT kPresentMessage = WM_APP + 2;

class WindowTransport final : public Transport {
public:
    explicit WindowTransport(HWND window) : window_(window) {}

    void post(std::string message) override;
    void close() override;
    bool present() override;

    // Whether the window has been asked to close.
    bool closeRequested();

    // Window thread: the page can receive messages from now on.
    void pageLoaded();
    // Window thread: the page is gone until it has loaded again; messages wait.
    void pageGone();

    // Window thread: the messages to deliver now.
    std::deque<std::string> takeBatch();

    // Window thread: from now on messages go to `server`, the waiting ones first.
    void forwardTo(LoopbackServer* server);

    // Window thread: the window is gone (called as it is destroyed); later
    // messages are dropped and present() gives false.
    void detach();

private:
    void scheduleLocked();

    std::mutex mutex_;
    HWND window_;
    LoopbackServer* browser_ = nullptr;
    std::deque<std::string> queue_;
    bool loaded_ = false;
    bool scheduled_ = false;
    bool close_requested_ = false;
};

}  // namespace zorvik::shell::win32
