#include "core/text.h"

#include <array>
#include <optional>
#include <vector>

namespace zorvik {
namespace {

// The value of a hexadecimal digit of either case; -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number that `count` hexadecimal digits at `at` spell; -1 when there
// are not that many digits there.
long hexAt(std::string_view text, std::size_t at, std::size_t count) {
    if (at > text.size() || text.size() - at < count) return -1;
    long value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = hexDigit(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// One character of the secret: its bytes and, when they are valid UTF-8, its
// code point. A byte that is not valid UTF-8 is a character of its own.
struct Character {
    std::string_view bytes;
    std::optional<char32_t> code;
};

std::vector<Character> charactersOf(std::string_view text) {
    std::vector<Character> characters;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC0 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF8 ? 4
                                                 : 0;
        std::optional<char32_t> code;
        if (length > 0 && text.size() - at >= length) {
            char32_t value = length == 1 ? lead : lead & (0x7F >> length);
            bool valid = true;
            for (std::size_t i = 1; i < length && valid; ++i) {
                const auto next = static_cast<unsigned char>(text[at + i]);
                valid = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            // Overlong forms, surrogates and values beyond Unicode's last are
            // not UTF-8.
            constexpr std::array<char32_t, 5> kLeast = {0, 0, 0x80, 0x800, 0x10000};
            if (valid && value >= kLeast[length] && (value < 0xD800 || value > 0xDFFF) && value <= 0x10FFFF)
                code = value;
        }
        const std::size_t taken = code ? length : 1;
        characters.push_back({text.substr(at, taken), code});
        at += taken;
    }
    return characters;
}

// Where in the text the forms of one character, or of the whole secret, that
// start at one place can end.
using Ends = std::vector<std::size_t>;

void addEnd(Ends& ends, std::size_t end) {
    if (std::ranges::find(ends, end) == ends.end()) ends.push_back(end);
}

// The ends of `byte` at `at`: as itself, percent-encoded, and a space also
// as the "+" of a form's encoding.
void addByteEnds(std::string_view text, std::size_t at, unsigned char byte, Ends& ends) {
    if (at >= text.size()) return;
    if (static_cast<unsigned char>(text[at]) == byte) addEnd(ends, at + 1);
    if (text[at] == '%' && hexAt(text, at + 1, 2) == byte) addEnd(ends, at + 3);
    if (byte == ' ' && text[at] == '+') addEnd(ends, at + 1);
}

// The UTF-16 code unit of the JSON escape "\uXXXX" at `at`; -1 when there is
// none.
long jsonUnitAt(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return hexAt(text, at + 2, 4);
}

// The letter of JSON's two-character escape of `code`; 0 when it has none.
char shortEscapeOf(char32_t code) {
    switch (code) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        default:
            return 0;
    }
}

// The ends of the character's forms at `at`.
void addCharacterEnds(std::string_view text, std::size_t at, const Character& character, Ends& ends) {
    // Its bytes one after the other, each as itself or percent-encoded.
    Ends reached{at};
    for (unsigned char byte : character.bytes) {
        Ends next;
        for (std::size_t from : reached) addByteEnds(text, from, byte, next);
        reached = std::move(next);
    }
    for (std::size_t end : reached) addEnd(ends, end);

    if (!character.code) return;
    const char32_t code = *character.code;
    if (const char letter = shortEscapeOf(code);
        letter != 0 && at + 1 < text.size() && text[at] == '\\' && text[at + 1] == letter)
        addEnd(ends, at + 2);
    if (code < 0x10000) {
        if (jsonUnitAt(text, at) == static_cast<long>(code)) addEnd(ends, at + 6);
    } else {
        const long high = 0xD800 + static_cast<long>((code - 0x10000) >> 10);
        const long low = 0xDC00 + static_cast<long>((code - 0x10000) & 0x3FF);
        if (jsonUnitAt(text, at) == high && jsonUnitAt(text, at + 6) == low) addEnd(ends, at + 12);
    }
}

// The end of the longest occurrence of the secret that starts at `at`;
// nullopt when none starts there. Every character's forms are followed, so
// that a form which matches a shorter stretch ("%" as itself, where "%25"
// was meant) never hides the one that goes on to match.
std::optional<std::size_t> occurrenceAt(std::string_view text, std::size_t at, const std::vector<Character>& secret) {
    Ends reached{at};
    for (const Character& character : secret) {
        Ends next;
        for (std::size_t from : reached) addCharacterEnds(text, from, character, next);
        if (next.empty()) return std::nullopt;
        reached = std::move(next);
    }
    return *std::ranges::max_element(reached);
}

}  // namespace

std::string redact(std::string_view text, std::string_view secret, std::string_view mask) {
    if (secret.empty()) return std::string(text);
    const std::vector<Character> characters = charactersOf(secret);
    std::string redacted;
    redacted.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (std::optional<std::size_t> end = occurrenceAt(text, at, characters)) {
            redacted += mask;
            at = *end;
        } else {
            redacted += text[at++];
        }
    }
    return redacted;
}

}  // namespace zorvik
