// The long form of Windows paths, as a table: the rule is text alone and
// runs on every system; the Windows build gives every path to the system in
// this form.

#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

TEST(LongPath, AbsolutePathsTakeTheirLongForm) {
    struct Case {
        const char* path;
        const char* long_form;
    };
    const Case cases[] = {
        {"C:\\Users\\ann\\AppData\\Local\\zab", "\\\\?\\C:\\Users\\ann\\AppData\\Local\\zab"},
        {"c:/Users/ann/zab/", "\\\\?\\c:\\Users\\ann\\zab"},
        {"C:\\", "\\\\?\\C:\\"},
        {"C:\\a\\.\\b\\\\c", "\\\\?\\C:\\a\\b\\c"},
        {"C:\\a\\b\\..\\c", "\\\\?\\C:\\a\\c"},
        {"C:\\..\\a", "\\\\?\\C:\\a"},
        {"\\\\server\\share\\zab\\app", "\\\\?\\UNC\\server\\share\\zab\\app"},
        {"//server/share/zab", "\\\\?\\UNC\\server\\share\\zab"},
        {"\\\\server\\share\\..\\..\\other", "\\\\?\\UNC\\server\\share\\other"},
        {"\\\\?\\C:\\already\\long", "\\\\?\\C:\\already\\long"},
        {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
        {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
        {"relative\\path", "relative\\path"},
        {"\\on\\this\\drive", "\\on\\this\\drive"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::longPathForm<char>(c.path), c.long_form);
        // The wide form, as the Windows build uses it, follows the same rule.
        const std::string path = c.path;
        const std::string expected = c.long_form;
        EXPECT_EQ(platform::longPathForm<wchar_t>(std::wstring(path.begin(), path.end())),
                  std::wstring(expected.begin(), expected.end()));
    }
}

TEST(LongPath, NamesOutsideAsciiAndPastTheOldLimitKeepEveryCharacter) {
    std::wstring deep = L"C:\\Users\\Zo\u00eb\\zab\\zorvik_duradod_package";
    for (int i = 0; i < 40; ++i) deep += L"\\node_modules";
    const std::wstring long_form = platform::longPathForm<wchar_t>(deep);
    EXPECT_GT(long_form.size(), 300u);
    EXPECT_EQ(long_form, L"\\\\?\\" + deep);
}

}  // namespace
}  // namespace zorvik
