#include "platform/system_text.h"

#include <clocale>

namespace zorvik::platform {

std::string upperCaseFileName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return upper;
}

std::string utf8FromSystemText(std::string_view bytes, unsigned) {
    // The system's texts are UTF-8 here; another program's output may be
    // anything, and what is not UTF-8 cannot be told apart reliably.
    return replaceInvalidUtf8(bytes);
}

void useUtf8Locale() {
    // Only the character type: numbers and messages keep the "C" forms that
    // the log and the protocols expect. A system without the C.UTF-8 locale
    // keeps what it had.
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace zorvik::platform
