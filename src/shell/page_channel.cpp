/*
 * Keeps text messages for a page in a queue until the page can take them. post() and pageLoaded()
 * both end in wakeLocked(), which signals wait() and asks for a delivery; deliver() then takes the
 * queue and sends it. One mutex guards the queue and the three flags, and neither the wake nor a
 * send runs under it.
 */
#include "shell/page_channel.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace zorvik::shell {

std::string scriptLiteral(std::string_view text) {
    // Bytes that are not valid UTF-8 become U+FFFD instead of making dump() throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string styleScript(std::string_view css) {
    return "(function(){var s=document.createElement('style');s.textContent=" + scriptLiteral(css) +
           ";document.head.appendChild(s);})();";
}

PageChannel::PageChannel(Wake wake) : wake_(std::move(wake)) {}

void PageChannel::post(std::string message) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
    wakeLocked(lock);
}

void PageChannel::pageLoaded() {
    std::unique_lock lock(mutex_);
    loaded_ = true;
    wakeLocked(lock);
}

void PageChannel::pageGone() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
}

void PageChannel::deliver(const Send& send) {
    std::lock_guard delivering(delivering_);
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the queue is taken, so that a message posted during the sending asks for
        // a wake of its own.
        woken_ = false;
        if (loaded_ && !closed_) batch.swap(queue_);
    }
    while (!batch.empty() && send(batch.front())) batch.pop_front();
    if (batch.empty()) return;
    // The page could not take them: they go first next time, before what
    // was posted meanwhile.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
}

bool PageChannel::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return closed_ || (loaded_ && !queue_.empty()); });
    // A time-out gives true as well, possibly with nothing to deliver.
    return !closed_;
}

std::deque<std::string> PageChannel::takeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

void PageChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    changed_.notify_all();
}

void PageChannel::wakeLocked(std::unique_lock<std::mutex>& lock) {
    if (closed_ || !loaded_ || queue_.empty()) return;
    changed_.notify_all();
    if (!wake_ || woken_) return;
    woken_ = true;
    // The wake may lead straight to deliver(), which takes this mutex; woken_ is already set, so
    // other threads don't ask again meanwhile.
    lock.unlock();
    if (wake_()) return;
    lock.lock();
    woken_ = false;
}

}  // namespace zorvik::shell
