// Texts from the system and from other programs made fit for the log and the
// page: UTF-8 throughout, whatever arrives.

#include "platform/system_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(SystemText, EverySequenceThatIsNotUtf8BecomesOneReplacementPerByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::string r = kReplacement;
    const Case cases[] = {
        {"ASCII", "plain text", "plain text"},
        {"valid two, three and four bytes", "Zo\xC3\xAB \xE5\xB1\xB1 \xF0\x9F\x98\x80",
         "Zo\xC3\xAB \xE5\xB1\xB1 \xF0\x9F\x98\x80"},
        {"Latin-1 letter", "Zugriff verweigert f\xFCr x", "Zugriff verweigert f" + r + "r x"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"cut at the end", "ab\xE5\xB1", "ab" + r + r},
        {"overlong slash", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::replaceInvalidUtf8(c.bytes), c.text);
        EXPECT_EQ(platform::isValidUtf8(c.bytes), c.bytes == c.text);
    }
}

TEST(SystemText, TheSystemsNarrowTextArrivesAsUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        unsigned code_page;
        std::string windows;
        std::string linux;
    };
    const Case cases[] = {
        {"UTF-8 stays", "Zo\xC3\xAB", 1252, "Zo\xC3\xAB", "Zo\xC3\xAB"},
        {"Windows-1252 accent", "Acc\xE8s refus\xE9", 1252, "Acc\xC3\xA8s refus\xC3\xA9",
         std::string("Acc") + kReplacement + "s refus" + kReplacement},
        {"OEM 850 accent", "f\x81r", 850, "f\xC3\xBCr", std::string("f") + kReplacement + "r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        EXPECT_EQ(platform::utf8FromSystemText(c.bytes, c.code_page), c.windows);
#else
        EXPECT_EQ(platform::utf8FromSystemText(c.bytes, c.code_page), c.linux);
#endif
    }
}

}  // namespace
}  // namespace zorvik
