#include "shell/win32/window_transport.h"

#include <utility>

namespace zorvik::shell::win32 {

void WindowTransport::post(std::string message) {
    std::lock_guard lock(mutex_);
    if (browser_ != nullptr) {
        browser_->post(std::move(message));
        return;
    }
    queue_.push_back(std::move(message));
    scheduleLocked();
}

void WindowTransport::close() {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
}

bool WindowTransport::present() {
    std::lock_guard lock(mutex_);
    return window_ != nullptr && PostMessageW(window_, kPresentMessage, 0, 0) != FALSE;
}

bool WindowTransport::closeRequested() {
    std::lock_guard lock(mutex_);
    return close_requested_;
}

void WindowTransport::pageLoaded() {
    std::lock_guard lock(mutex_);
    loaded_ = true;
    scheduleLocked();
}

void WindowTransport::pageGone() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
}

std::deque<std::string> WindowTransport::takeBatch() {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    std::deque<std::string> batch;
    if (loaded_ && browser_ == nullptr) batch.swap(queue_);
    return batch;
}

void WindowTransport::forwardTo(LoopbackServer* server) {
    std::lock_guard lock(mutex_);
    for (std::string& message : queue_) server->post(std::move(message));
    queue_.clear();
    browser_ = server;
}

void WindowTransport::detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    browser_ = nullptr;
    queue_.clear();
}

void WindowTransport::scheduleLocked() {
    if (scheduled_ || !loaded_ || window_ == nullptr) return;
    scheduled_ = PostMessageW(window_, kFlushMessage, 0, 0) != FALSE;
}

}  // namespace zorvik::shell::win32
