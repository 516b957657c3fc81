#pragma once

// Text where the Windows back end meets the system: Win32 speaks UTF-16, the
// launcher UTF-8. Shared by the files of this folder and the Windows window
// shell, which meets the system as well.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::platform::windows {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
inline std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// The system's message for an error code (GetLastError's, or an HRESULT),
// without its line end; empty when the system has no text for it.
std::string systemMessage(DWORD code);

// The value of a variable of this process's environment (which _wputenv and
// SetEnvironmentVariableW both change), or nothing when it is unset or empty.
std::optional<std::wstring> environmentValue(const wchar_t* name);

}  // namespace zorvik::platform::windows
