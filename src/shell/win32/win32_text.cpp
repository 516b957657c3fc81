#include "shell/win32/win32_text.h"

#include "core/error.h"

namespace zorvik::shell::win32 {

std::string errorText(DWORD code) {
    std::string message = platform::windows::systemMessage(code);
    std::string number = zorvik::sprintf("0x%08X", static_cast<unsigned>(code));
    return message.empty() ? number : message + " (" + number + ")";
}

// The cast keeps the bits: -2147024894 prints as 0x80070002.
std::string errorText(HRESULT result) { return errorText(static_cast<DWORD>(result)); }

}  // namespace zorvik::shell::win32
