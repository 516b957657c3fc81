#include <sys/random.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/random.h"

namespace zorvik::platform {

Status randomBytes(std::span<unsigned char> bytes) {
    // Once the kernel's pool is ready (early in boot, long before a user's
    // session) getrandom never blocks; a signal can cut a large request short.
    while (!bytes.empty()) {
        const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failf("random bytes: %s", systemErrorText(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace zorvik::platform
