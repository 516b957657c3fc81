// The parts of platform.h that are the same on every system.

#include <cstdlib>

#include "core/log.h"
#include "platform/platform.h"

namespace zorvik::platform {

void exitNow(int status) {
    log::flush();
    std::_Exit(status);
}

}  // namespace zorvik::platform
