/*
 * Makes standard output raw and reports failed starts, in two independent functions.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {

void useBinaryStandardOutput() {
    // Text already buffered must go out under the old mode.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void showStartupFailure(const std::string& text) {
    std::fprintf(stderr, "zorvik-connect-launcher: %s\n", text.c_str());
    // The box below blocks until closed, so the text goes out first.
    std::fflush(stderr);
    MessageBoxW(nullptr, windows::widen(text).c_str(), L"Zorvik Duradod Launcher",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace zorvik::platform
