#include "platform/platform.h"

namespace zorvik::platform {

void onSessionEnd(std::function<void()>) {
    // The session's end reaches a Linux process as SIGTERM (and SIGKILL when
    // it lingers), which onTerminationSignal handles: the window closes and
    // the work under way finishes before the process ends.
}

}  // namespace zorvik::platform
