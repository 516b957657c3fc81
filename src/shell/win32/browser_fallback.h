#pragma once

// The launcher without WebView2: the page is served on the loopback
// transport and opened in the user's browser, and the window says so and
// shows the address, from which it can be copied.

#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include "shell/page_server.h"
#include "shell/runtime.h"
#include "shell/win32/window_transport.h"
#include "shell/window.h"

namespace zorvik::shell::win32 {

class BrowserFallback {
public:
    BrowserFallback(HWND window, const WindowSettings& settings, Runtime& runtime, WindowTransport& transport);
    ~BrowserFallback();
    BrowserFallback(const BrowserFallback&) = delete;
    BrowserFallback& operator=(const BrowserFallback&) = delete;

    // Window thread: serves the page, opens it in the browser and says so in
    // the window; `reason` (why WebView2 is not used) goes to the log.
    // Messages the runtime posted meanwhile go to the page there.
    void start(const std::string& reason);

    // Stops the loopback server and waits for its thread.
    void stop();

    // Window thread: gives the address field the keyboard; false when there
    // is none.
    bool focus();

    // Window thread: places the text for the window's size and scale.
    void layout(bool minimized);
    void updateFont();

private:
    void showText(const std::string& line, const std::string& address);

    const HWND window_;
    const WindowSettings& settings_;
    Runtime& runtime_;
    WindowTransport& transport_;

    std::unique_ptr<PageServer> server_;
    std::thread server_thread_;
    HWND message_label_ = nullptr;
    HWND address_edit_ = nullptr;
    HFONT font_ = nullptr;
};

}  // namespace zorvik::shell::win32
