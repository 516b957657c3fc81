#pragma once

// Text at the Win32 boundary of the window shell: the system speaks UTF-16,
// the rest of the launcher UTF-8.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/wide_text.h"

namespace zorvik::shell::win32 {

// The platform layer's conversions: UTF-8 to UTF-16 and back, invalid
// sequences and unpaired surrogates becoming U+FFFD.
using platform::windows::narrow;
using platform::windows::widen;

// UTF-16 to UTF-8 of a text that COM may hand over as null (the empty text).
inline std::string narrow(const wchar_t* text) {
    return text == nullptr ? std::string() : narrow(std::wstring_view(text));
}

// The system's message for an error code (GetLastError or an HRESULT), as
// "<message> (0x80070002)", or only the number when the system has no text.
std::string errorText(DWORD code);
std::string errorText(HRESULT result);

}  // namespace zorvik::shell::win32
