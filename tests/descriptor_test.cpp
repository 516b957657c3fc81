#include "duradod/descriptor.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

// The user's folder as most users have it, and one whose name holds letters
// outside ASCII (accented and CJK), which on Windows are outside the
// system's code page too.
constexpr const char* kHomeNames[] = {"zorvik-test-", "zorvik-test-Zoë 山田-"};

TEST(Descriptor, LayoutFollowsTheUserFolders) {
    for (const char* name : kHomeNames) {
        SCOPED_TRACE(name);
        test::ScopedHome home(name);
        std::shared_ptr<Dist> dist = getDuradodDist();
        EXPECT_EQ(dist->App, "zorvik_duradod");
        EXPECT_EQ(dist->GetTag(), "master");
        EXPECT_EQ(dist->AppDir, utf8FromPath(home.dataHome() / "zab" / "zorvik_duradod_package"));
        EXPECT_EQ(dist->ArchiveDownloadDir, utf8FromPath(home.cacheHome() / "zab"));
        EXPECT_EQ(dist->VersionFileName, ".version");
        EXPECT_EQ(getDuradodVersionFileName(),
                  utf8FromPath(home.dataHome() / "zab" / "zorvik_duradod_package" / ".version"));
        EXPECT_TRUE(dist->ApiUrl.starts_with("https://"));
        EXPECT_TRUE(dist->ApiUrl.ends_with("/api/v1"));
    }
}

TEST(Descriptor, VersionIsTheFileByteForByte) {
    for (const char* name : kHomeNames) {
        SCOPED_TRACE(name);
        test::ScopedHome home(name);
        std::shared_ptr<Dist> dist = getDuradodDist();
        EXPECT_EQ(dist->GetVersion(), "");
        EXPECT_FALSE(getDuradodVersion());

        std::filesystem::create_directories(pathFromUtf8(dist->AppDir));
        for (const std::string& version :
             std::vector<std::string>{"2.0.1", "2.0.1\n", " 2.0.1 \r\n", std::string("a\0b", 3)}) {
            SCOPED_TRACE(version);
            test::writeFile(pathFromUtf8(getDuradodVersionFileName()), version);
            EXPECT_EQ(dist->GetVersion(), version);
        }
    }
}

TEST(Descriptor, XdgFoldersFallBackToTheHomeFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no XDG variables: the LocalAppData known folder and the temporary folder are the "
                    "only sources";
#else
    test::ScopedHome home;
    test::setEnvironmentValue("XDG_DATA_HOME", std::nullopt);
    test::setEnvironmentValue("XDG_CACHE_HOME", std::nullopt);
    std::filesystem::path user_home = home.dir() / "home";
    EXPECT_EQ(getDuradodDist()->AppDir, (user_home / ".local/share/zab/zorvik_duradod_package").string());
    EXPECT_EQ(getDownloadDir(), (user_home / ".cache/zab").string());
#endif
}

}  // namespace
}  // namespace zorvik
