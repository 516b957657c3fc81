#pragma once

// Tasks of the window shell: each bound call, event handler and store
// subscriber call runs on a thread of its own.

#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "core/log.h"

namespace zorvik::shell {

// Runs `work` on a new detached thread. An exception that escapes is a
// programming error; it is logged instead of ending the process.
inline void startTask(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logf("task failed: %s", e.what());
        } catch (...) {
            logf("task failed: unknown exception");
        }
    }).detach();
}

}  // namespace zorvik::shell
