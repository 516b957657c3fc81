#include "support/page_recorder.h"

namespace zorvik::test {

void PageRecorder::post(std::string message) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
    messages_.push_back(shell::Json::parse(message));
    changed_.notify_all();
}

void PageRecorder::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::vector<shell::Json> PageRecorder::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool PageRecorder::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

shell::Json PageRecorder::waitFor(const std::function<bool(const shell::Json&)>& match,
                                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    shell::Json found;
    changed_.wait_for(lock, limit, [&] {
        for (const shell::Json& message : messages_) {
            if (match(message)) {
                found = message;
                return true;
            }
        }
        return false;
    });
    return found;
}

shell::Json PageRecorder::reply(int id) const {
    return waitFor([id](const shell::Json& m) { return m["type"] == "reply" && m["id"] == id; });
}

void PageRecorder::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void PageRecorder::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

}  // namespace zorvik::test
