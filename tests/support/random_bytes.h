#pragma once

// Content for tests' files and downloads that no compression shrinks and no
// pattern hides a misplaced block in.

#include <cstddef>
#include <string>

namespace zorvik::test {

// `count` pseudo-random bytes, the same ones for the same `seed` on every run.
std::string randomBytes(std::size_t count, unsigned seed);

}  // namespace zorvik::test
