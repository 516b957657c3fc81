// Archive entry names against Windows' rules for file names: the rules are
// text alone and run on every system; unzip applies them on Windows.

#include "transfer/windows_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

TEST(WindowsNames, NamesWindowsReservesAreFound) {
    struct Case {
        const char* path;
        std::optional<std::string> segment;
    };
    const Case cases[] = {
        {"app/main.js", std::nullopt},
        {"CON", "CON"},
        {"lib/nul", "nul"},
        {"lib/aux.js", "aux.js"},
        {"Com1.txt/x", "Com1.txt"},
        {"lpt9", "lpt9"},
        {"COM\xC2\xB9.log", "COM\xC2\xB9.log"},
        {"con .txt", "con .txt"},
        {"prn.", "prn."},
        {"CONIN$", "CONIN$"},
        {"dir/.../x", "..."},
        {"dir/ . /x", " . "},
        {"COM0", std::nullopt},
        {"COM10", std::nullopt},
        {"console.js", std::nullopt},
        {"auxiliary/aux_data.js", std::nullopt},
        {"./a/../b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(windows_names::unusableSegment(c.path), c.segment);
    }
}

TEST(WindowsNames, NamesWindowsReadsAsOneShareAKey) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Letters outside ASCII fold through Windows' own table, so only there.
#ifdef _WIN32
    constexpr bool kAllLettersFold = true;
#else
    constexpr bool kAllLettersFold = false;
#endif
    const Case cases[] = {
        {"zo\xC3\xAB.txt", "ZO\xC3\x8B.TXT", kAllLettersFold},
        {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", "\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B", kAllLettersFold},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9te", false},
        {"Readme.TXT", "readme.txt", true},
        {"data./x", "data/x", true},
        {"a b  ", "A B", true},
        {"dir/File. .", "DIR/file", true},
        {"a.txt", "a.txt.bak", false},
        {"a/b", "a.b", false},
        {"Zo\xC3\xAB", "ZO\xC3\xAB", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        EXPECT_EQ(windows_names::comparisonKey(c.a) == windows_names::comparisonKey(c.b), c.same);
    }
}

TEST(WindowsNames, AnArchiveWithCollidingOrReservedNamesIsRefusedNamingTheEntries) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"fine", {"app/", "app/main.js", "app/main.js", "App.cfg"}, ""},
        {"case",
         {"app/Main.js", "lib/x", "app/main.js"},
         "archive entries app/Main.js and app/main.js are the same file on Windows"},
        {"folder case",
         {"Data/a.txt", "data/b.txt"},
         "archive entries Data/a.txt and data/b.txt are the same file on Windows"},
        {"trailing dot", {"notes", "notes."}, "archive entries notes and notes. are the same file on Windows"},
        {"backslash", {"lib/x.js", "LIB\\x.js"}, "archive entries lib/x.js and LIB\\x.js are the same file on Windows"},
        {"device", {"app/main.js", "app/aux.js"}, "archive entry app/aux.js: Windows reserves the name \"aux.js\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status checked = windows_names::checkEntryNames(c.entries);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().text();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text(), c.error);
            EXPECT_EQ(checked.error().kind(), ErrorKind::bad_data);
        }
    }
}

}  // namespace
}  // namespace zorvik
