#include <windows.h>

#include "platform/system_text.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {
namespace {

// The system's ANSI code page, from its locale: this process's own may be
// UTF-8 (the launcher's manifest asks for it), other programs' is not.
UINT systemAnsiCodePage() {
    DWORD code_page = 0;
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                       reinterpret_cast<LPWSTR>(&code_page), sizeof code_page / sizeof(wchar_t)) == 0 ||
        code_page == 0)
        return CP_ACP;
    return code_page;
}

}  // namespace

std::string upperCaseFileName(std::string_view name) {
    const std::wstring wide = windows::widen(name);
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), size, nullptr, 0, nullptr, nullptr, 0);
    if (length <= 0) return windows::narrow(wide);
    std::wstring upper(static_cast<std::size_t>(length), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), size, upper.data(), length, nullptr, nullptr, 0);
    return windows::narrow(upper);
}

std::string utf8FromSystemText(std::string_view bytes, unsigned code_page) {
    // Valid UTF-8 is taken for what it is: a text in a single-byte code page
    // rarely forms valid multi-byte sequences by chance, and curl's and the
    // launcher's own texts are often already UTF-8.
    if (isValidUtf8(bytes)) return std::string(bytes);
    const UINT from = code_page == 0 ? systemAnsiCodePage() : code_page;
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(from, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0) return replaceInvalidUtf8(bytes);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(from, 0, bytes.data(), size, wide.data(), length);
    return windows::narrow(wide);
}

void useUtf8Locale() {}

}  // namespace zorvik::platform
