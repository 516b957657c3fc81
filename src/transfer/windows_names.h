#pragma once

// File names as Windows reads them: without regard to case, without trailing
// dots and spaces, and with a few names taken by devices. An archive's entry
// names are checked against these rules before anything is written, so that
// two entries never become one file and no entry becomes a device.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zorvik::windows_names {

// The '/'-separated `path` as Windows finds it: each segment without its
// trailing dots and spaces, its letters in upper case (platform::
// upperCaseFileName: all of them on Windows, through the system's table;
// ASCII alone elsewhere, where the rule is only tested). Two paths with the
// same key name the same file there.
std::string comparisonKey(std::string_view path);

// The first segment of the '/'-separated `path` that Windows cannot hold as
// a file name of its own: a device's name (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, CONIN$, CONOUT$, alone or with any extension, trailing dots
// and spaces aside), or dots and spaces alone. None when every segment is
// fine.
std::optional<std::string> unusableSegment(std::string_view path);

// Checks an archive's entry names (as the archive spells them, '/' or '\\'
// between segments) against Windows' rules: fails (kind bad_data) naming the
// entry when one holds a name Windows reserves, and naming both when two
// entries spelt differently are one file or folder there.
Status checkEntryNames(const std::vector<std::string>& names);

// The same check for names that come one at a time (an archive read as it
// arrives): each is checked against the rules and the names added before it.
class EntryNames {
public:
    // Fails as checkEntryNames() would for the names so far with `name` last.
    Status add(const std::string& name);

private:
    struct Spelling {
        std::string path;
        std::string entry;
    };
    std::map<std::string, Spelling> seen_;
};

}  // namespace zorvik::windows_names
