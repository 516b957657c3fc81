#pragma once

// Tasks of the window shell: each bound call, event handler and store
// subscriber call runs on a thread of its own.

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/log.h"

namespace zorvik::shell {

// Runs `work` on a new detached thread. An exception that escapes is a
// programming error; it is logged instead of ending the process. Fails with
// "cannot start a task: REASON" when no thread can be started (the user's
// process limit, say); `work` has not run then.
[[nodiscard]] inline Status startTask(std::function<void()> work) {
    try {
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                logf("task failed: %s", e.what());
            } catch (...) {
                logf("task failed: unknown exception");
            }
        }).detach();
    } catch (const std::system_error& e) {
        return failf("cannot start a task: %s", e.what());
    }
    return {};
}

}  // namespace zorvik::shell
