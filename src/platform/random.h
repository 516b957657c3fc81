#pragma once

// Random bytes from the system's own source, for secrets, ids and unique
// names alike: one source, so that none of them rests on a weaker generator.

#include <cstddef>
#include <span>
#include <string>

#include "core/error.h"

namespace zorvik::platform {

// Fills `bytes` from the system's random source (getrandom on Linux,
// BCryptGenRandom on Windows). Fails with "random bytes: " and the system's
// error when the source fails.
Status randomBytes(std::span<unsigned char> bytes);

// `count` random lower-case letters and digits: a unique name's part, which
// every file system takes whatever its case rules. Fails as randomBytes does.
Result<std::string> randomNameText(std::size_t count);

}  // namespace zorvik::platform
