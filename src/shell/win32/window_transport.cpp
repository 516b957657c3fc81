#include "shell/win32/window_transport.h"

#include <utility>

namespace zorvik::shell::win32 {

WindowTransport::WindowTransport(HWND window) : window_(window), channel_([this] { return wake(); }) {}

// Under the lock, so that no message slips into the channel after
// forwardTo() has emptied it.
void WindowTransport::post(std::string message) {
    std::lock_guard lock(mutex_);
    if (browser_ != nullptr) {
        browser_->post(std::move(message));
        return;
    }
    channel_.post(std::move(message));
}

void WindowTransport::close() {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
    if (HWND window = window_) PostMessageW(window, WM_CLOSE, 0, 0);
}

bool WindowTransport::present() {
    HWND window = window_;
    return window != nullptr && PostMessageW(window, kPresentMessage, 0, 0) != FALSE;
}

bool WindowTransport::closeRequested() {
    std::lock_guard lock(mutex_);
    return close_requested_;
}

void WindowTransport::forwardTo(PageServer* server) {
    std::lock_guard lock(mutex_);
    for (std::string& message : channel_.takeAll()) server->post(std::move(message));
    browser_ = server;
}

void WindowTransport::detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    browser_ = nullptr;
    channel_.close();
}

bool WindowTransport::wake() {
    HWND window = window_;
    return window != nullptr && PostMessageW(window, kFlushMessage, 0, 0) != FALSE;
}

}  // namespace zorvik::shell::win32
