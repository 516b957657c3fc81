#include "platform/platform.h"

namespace zorvik::platform {

void keepAddressExclusive(std::intptr_t) {
    // A listening port is shared on Linux only when every socket on it asks
    // for SO_REUSEPORT, which the launcher never does.
}

}  // namespace zorvik::platform
