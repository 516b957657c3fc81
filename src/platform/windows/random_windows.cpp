#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/random.h"

namespace zorvik::platform {

Status randomBytes(std::span<unsigned char> bytes) {
    // The call takes a 32-bit count: a larger request goes in pieces.
    while (!bytes.empty()) {
        const std::size_t count = std::min<std::size_t>(bytes.size(), 1u << 30);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) return failf("random bytes: NTSTATUS 0x%08X", static_cast<unsigned>(status));
        bytes = bytes.subspan(count);
    }
    return {};
}

}  // namespace zorvik::platform
