#include "launcher/session_end.h"

#include <future>
#include <memory>
#include <thread>

#include "core/log.h"

namespace zorvik {

bool finishBeforeSessionEnd(Launcher& launcher, std::chrono::milliseconds limit) {
    logf("The session is ending; finishing the work under way first");
    // As when the window closes: the self-update's download stops at once, so
    // that only a replacement of the executable already under way is waited
    // for.
    launcher.stopLauncherUpdate();
    // The waiting runs on a thread of its own so that the wait can be cut
    // short; the launcher outlives the process's end, so the thread may
    // outlast this call.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([&launcher, finished] {
        launcher.finishUpdates();
        launcher.waitForTasks();
        finished->set_value();
    }).detach();
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    if (in_time)
        logf("The work under way has finished; the session can end");
    else
        logf("The work under way did not finish within %d ms; the session ends with it unfinished",
             static_cast<long long>(limit.count()));
    log::flush();
    return in_time;
}

}  // namespace zorvik
