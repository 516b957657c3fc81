#pragma once

// Small text helpers shared by every layer.

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zorvik {

// ASCII letters compared without regard to case; other bytes as they are.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// `text` without leading and trailing spaces, tabs and line ends.
inline std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// A path from UTF-8 text. A narrow string given to std::filesystem::path is
// read in the system's code page on Windows; UTF-8 is what every text here is.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path as UTF-8 text, for messages, logs and the page. Never throws, unlike
// path::string() on Windows for names outside the code page.
inline std::string utf8FromPath(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Replaces every occurrence of `secret` in `text` with `mask`: as it is, and
// in the forms a program that prints it may give it, mixed freely within one
// occurrence: JSON escapes (\u003c in either case, a surrogate pair beyond
// U+FFFF, \" \\ \/ \b \f \n \r \t) and percent-encoding (%3C or %3c, a
// space also as "+"). An empty secret changes nothing.
std::string redact(std::string_view text, std::string_view secret, std::string_view mask = "***");

// The most characters that one of the forms redact() finds `secret` in can
// take: a bound for a reader that may cut an occurrence at its start.
constexpr std::size_t longestFormOf(std::string_view secret) {
    // Six for a character below U+0080 ("\u003c"); at most three a byte for
    // one beyond it, percent-encoded or as a JSON escape.
    return secret.size() * 6;
}

// `text` with the characters that markup gives a meaning escaped, for text
// inside an element or a quoted attribute value.
inline std::string escapeHtml(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&#34;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The bytes in lower-case hexadecimal, two digits each.
inline std::string hexText(std::span<const unsigned char> bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace zorvik
