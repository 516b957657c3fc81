#include <winsock2.h>

#include "platform/platform.h"

namespace zorvik::platform {

void keepAddressExclusive(std::intptr_t socket) {
    // Without it another process could bind the same address with
    // SO_REUSEADDR and receive the connections meant for this one. A failure
    // leaves the socket as it was; the bind that follows still works.
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace zorvik::platform
