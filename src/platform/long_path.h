#pragma once

// The long form of a Windows path: "\\?\C:\..." or "\\?\UNC\server\share\...",
// which the wide system calls take past 260 characters whatever the system's
// settings. The rule is text alone, written for both character types so that
// it is tested on every system; only Windows uses it.

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// The long form of the absolute Windows path `path` (a drive path "C:\..." or
// a UNC path "\\server\share\..."), with '/' read as '\', "." segments and
// repeated separators dropped and ".." taken back, as the system would do
// for a short path but does not for a long one. A path already in a "\\?\"
// or "\\.\" form is returned as it is; anything else (a relative path, a
// path on the current drive without a letter) is returned as it is too:
// callers make paths absolute first.
template <typename Char>
std::basic_string<Char> longPathForm(std::basic_string_view<Char> path) {
    using String = std::basic_string<Char>;
    auto is_separator = [](Char c) { return c == Char('\\') || c == Char('/'); };
    auto literal = [](const char* text) {
        String out;
        for (; *text != '\0'; ++text) out += static_cast<Char>(*text);
        return out;
    };
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
        (path[2] == Char('?') || path[2] == Char('.')) && is_separator(path[3]))
        return String(path);

    String prefix;
    std::size_t rest = 0;
    std::size_t kept_segments = 0;  // The UNC root's server and share stay.
    const bool drive =
        path.size() >= 3 &&
        ((path[0] >= Char('A') && path[0] <= Char('Z')) || (path[0] >= Char('a') && path[0] <= Char('z'))) &&
        path[1] == Char(':') && is_separator(path[2]);
    const bool unc = path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
    if (drive) {
        prefix = literal("\\\\?\\") + String(path.substr(0, 2));
        rest = 2;
    } else if (unc) {
        prefix = literal("\\\\?\\UNC");
        rest = 2;
        kept_segments = 2;
    } else {
        return String(path);
    }

    std::vector<String> segments;
    std::size_t at = rest;
    while (at < path.size()) {
        while (at < path.size() && is_separator(path[at])) ++at;
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (end == at) break;
        String segment(path.substr(at, end - at));
        at = end;
        if (segment == literal(".")) continue;
        if (segment == literal("..")) {
            if (segments.size() > kept_segments) segments.pop_back();
            continue;
        }
        segments.push_back(std::move(segment));
    }
    String result = prefix;
    for (const String& segment : segments) result += Char('\\') + segment;
    // A drive's root keeps its separator: "\\?\C:" alone names the drive's
    // current folder.
    if (drive && segments.empty()) result += Char('\\');
    return result;
}

}  // namespace zorvik::platform
