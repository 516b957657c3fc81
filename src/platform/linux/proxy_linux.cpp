#include "platform/proxy.h"

namespace zorvik::platform {

std::optional<std::string> systemProxyFor(std::string_view, std::string_view, std::string_view) {
    // The proxy variables of the environment are Linux's system setting, and
    // curl reads them itself.
    return std::nullopt;
}

}  // namespace zorvik::platform
