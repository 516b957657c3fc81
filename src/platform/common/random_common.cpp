#include <string_view>
#include <vector>

#include "platform/random.h"

namespace zorvik::platform {

Result<std::string> randomNameText(std::size_t count) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> bytes(count);
    if (Status drawn = randomBytes(bytes); !drawn) return std::unexpected(drawn.error());
    // A byte taken modulo 36 leans slightly to the first characters, which
    // costs a name that only has to be free nothing.
    std::string text;
    text.reserve(count);
    for (unsigned char byte : bytes) text += kAlphabet[byte % kAlphabet.size()];
    return text;
}

}  // namespace zorvik::platform
