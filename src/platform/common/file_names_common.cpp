#include "platform/file_names.h"

#include <algorithm>

namespace zorvik::platform {

bool holdsPathSeparator(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        return c == '/' || c == '\0' || (c == '\\' && backslashSeparatesSegments()) ||
               (c == ':' && colonNamesDriveOrStream());
    });
}

}  // namespace zorvik::platform
