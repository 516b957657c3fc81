#pragma once

// The window's colours as the settings give them, for the Win32 window and
// the WebView2 control alike.

#include <windows.h>

#include <charconv>
#include <string_view>

namespace zorvik::shell::win32 {

struct Rgb {
    BYTE red = 0xff;
    BYTE green = 0xff;
    BYTE blue = 0xff;
};

// "#rrggbb" (digits of either case) as its channels; white when the text is
// not of that form.
inline Rgb parseColor(std::string_view text) {
    if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != text.npos)
        return {};
    auto channel = [&](std::size_t at) {
        unsigned value = 0;
        std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
        return static_cast<BYTE>(value);
    };
    return {channel(1), channel(3), channel(5)};
}

}  // namespace zorvik::shell::win32
