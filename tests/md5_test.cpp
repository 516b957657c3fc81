#include "net/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using test::TempDir;

TEST(HashFileMd5, GivesLowercaseHexDigestOfTheWholeFile) {
    struct Case {
        const char* name;
        std::string content;
        const char* digest;
    };
    // RFC 1321's test suite, and a file several read buffers long.
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"fox", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
        {"binary", std::string("\0\xff\x80\n", 4), "1f6d00cbabcca8fc08047742afdf6cf0"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (dir / c.name).string();
        test::writeFile(path, c.content);
        Result<std::string> digest = hash_file_md5(path);
        ASSERT_TRUE(digest) << digest.error().text();
        EXPECT_EQ(*digest, c.digest);
    }
}

TEST(HashFileMd5, FailsWithTheSystemTextWhenTheFileCantBeRead) {
    TempDir dir;
    Result<std::string> missing = hash_file_md5(dir / "missing.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + test::shown(dir / "missing.zip") + ": " + test::noSuchFileText());

    Result<std::string> folder = hash_file_md5(dir.path());
    ASSERT_FALSE(folder);
#ifdef _WIN32
    // Windows won't open a folder as a file.
    EXPECT_EQ(folder.error().text(), "open " + test::shown(dir.path()) + ": " + test::isAFolderText());
#else
    // A folder opens but can't be read.
    EXPECT_EQ(folder.error().text(), "read " + test::shown(dir.path()) + ": Is a directory");
#endif
}

TEST(Md5, DigestOfPiecesEqualsDigestOfTheWhole) {
    Md5 md5;
    md5.update("The quick brown ");
    md5.update("");
    md5.update("fox jumps over the lazy dog");
    EXPECT_EQ(md5.hexDigest(), "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace zorvik
