#include "transfer/windows_names.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "platform/system_text.h"

namespace zorvik::windows_names {
namespace {

std::string_view withoutTrailingDotsAndSpaces(std::string_view segment) {
    while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) segment.remove_suffix(1);
    return segment;
}

// Empty segments are skipped, so "a//b/" visits just "a" and "b". The visitor returns false to end
// the walk early.
template <typename F>
void forEachSegment(std::string_view path, F&& visit) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start && !visit(path.substr(start, end - start))) return;
        start = end + 1;
    }
}

bool isDeviceName(std::string_view segment) {
    // The device is named by what comes before the first dot, trailing
    // spaces aside: "nul.txt" and "CON .js" are devices too.
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsIgnoringCase(stem, device)) return true;
    }
    // A bare "COM" is an ordinary name. So is "COM10": its number "10" is neither a single digit
    // nor one of the superscripts, which take two bytes each in UTF-8.
    if (stem.size() < 4 || !(startsWithIgnoringCase(stem, "COM") || startsWithIgnoringCase(stem, "LPT"))) return false;
    const std::string_view number = stem.substr(3);
    // Digits 1 to 9, and the superscripts ¹ ² ³, which Windows counts too.
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::string comparisonKey(std::string_view path) {
    std::string key;
    forEachSegment(path, [&](std::string_view segment) {
        if (!key.empty()) key += '/';
        key += platform::upperCaseFileName(withoutTrailingDotsAndSpaces(segment));
        return true;
    });
    return key;
}

std::optional<std::string> unusableSegment(std::string_view path) {
    std::optional<std::string> found;
    forEachSegment(path, [&](std::string_view segment) {
        // "." and ".." pass although stripping would leave them empty, while "..." is reported.
        if (segment == "." || segment == ".." ||
            (!withoutTrailingDotsAndSpaces(segment).empty() && !isDeviceName(segment)))
            return true;
        found = std::string(segment);
        return false;
    });
    return found;
}

Status checkEntryNames(const std::vector<std::string>& names) {
    EntryNames checked;
    for (const std::string& name : names) {
        if (Status usable = checked.add(name); !usable) return usable;
    }
    return {};
}

Status EntryNames::add(const std::string& name) {
    std::string path = name;
    std::ranges::replace(path, '\\', '/');
    if (std::optional<std::string> segment = unusableSegment(path))
        return failf(ErrorKind::bad_data, "archive entry %s: Windows reserves the name \"%s\"", name, *segment);
    // Every folder on the way counts: "Data/a" and "data/b" would share
    // one folder under two spellings.
    std::string prefix;
    bool collided = false;
    forEachSegment(path, [&](std::string_view segment) {
        if (!prefix.empty()) prefix += '/';
        prefix += segment;
        auto [at, added] = seen_.try_emplace(comparisonKey(prefix), Spelling{prefix, name});
        collided = !added && at->second.path != prefix;
        if (collided) prefix = at->second.entry;
        return !collided;
    });
    if (collided)
        return failf(ErrorKind::bad_data, "archive entries %s and %s are the same file on Windows", prefix, name);
    return {};
}

}  // namespace zorvik::windows_names
