/*
 * Both overloads end in one lookup of the system's message text, which is trimmed, converted to
 * UTF-8 and joined with the code in hex.
 */
#include "shell/win32/win32_text.h"

#include "core/error.h"

namespace zorvik::shell::win32 {

namespace {

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // No arguments are passed, so inserts such as %1 must stay as plain text.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer != nullptr) {
        // The system ends its messages with a line break.
        while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' || buffer[length - 1] == L' '))
            --length;
        message = narrow(std::wstring_view(buffer, length));
    }
    // The system allocated the buffer; after a failed lookup it is still null, which LocalFree
    // accepts.
    LocalFree(buffer);
    return message;
}

}  // namespace

std::string errorText(DWORD code) {
    std::string message = systemMessage(code);
    std::string number = zorvik::sprintf("0x%08X", static_cast<unsigned>(code));
    return message.empty() ? number : message + " (" + number + ")";
}

// The cast keeps the bits: -2147024894 prints as 0x80070002.
std::string errorText(HRESULT result) { return errorText(static_cast<DWORD>(result)); }

}  // namespace zorvik::shell::win32
