#pragma once

// A transport that records what the runtime sends to the page, as parsed
// JSON, so tests can wait for and inspect the messages.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "shell/runtime.h"

namespace zorvik::test {

class PageRecorder final : public shell::Transport {
public:
    void post(std::string message) override;
    void close() override;

    std::vector<shell::Json> messages() const;
    bool closed() const;

    // Waits (up to `limit`) for a message that `match` accepts; returns it, or
    // null when none came.
    shell::Json waitFor(const std::function<bool(const shell::Json&)>& match,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits for the reply to call `id`.
    shell::Json reply(int id) const;

    // While held, post() blocks (to fill the event queue in tests).
    void hold();
    void release();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<shell::Json> messages_;
    bool closed_ = false;
    bool held_ = false;
};

}  // namespace zorvik::test
