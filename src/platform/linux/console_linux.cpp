#include <cstdio>

#include "platform/platform.h"

namespace zorvik::platform {

void useBinaryStandardOutput() {
    // Linux streams have no text mode.
}

void showStartupFailure(const std::string& text) {
    std::fprintf(stderr, "zorvik-connect-launcher: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace zorvik::platform
