#include "duradod/descriptor.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvik {
namespace {

TEST(Descriptor, LayoutFollowsTheUserFolders) {
    test::ScopedHome home;
    std::shared_ptr<Dist> dist = getDuradodDist();
    EXPECT_EQ(dist->App, "zorvik_duradod");
    EXPECT_EQ(dist->GetTag(), "master");
    EXPECT_EQ(dist->AppDir, (home.dataHome() / "zab" / "zorvik_duradod_package").string());
    EXPECT_EQ(dist->ArchiveDownloadDir, (home.cacheHome() / "zab").string());
    EXPECT_EQ(dist->VersionFileName, ".version");
    EXPECT_EQ(getDuradodVersionFileName(), (home.dataHome() / "zab" / "zorvik_duradod_package" / ".version").string());
    EXPECT_TRUE(dist->ApiUrl.starts_with("https://"));
    EXPECT_TRUE(dist->ApiUrl.ends_with("/api/v1"));
}

TEST(Descriptor, VersionIsTheFileByteForByte) {
    test::ScopedHome home;
    std::shared_ptr<Dist> dist = getDuradodDist();
    EXPECT_EQ(dist->GetVersion(), "");
    EXPECT_FALSE(getDuradodVersion());

    std::filesystem::create_directories(dist->AppDir);
    for (const std::string& version :
         std::vector<std::string>{"2.0.1", "2.0.1\n", " 2.0.1 \r\n", std::string("a\0b", 3)}) {
        SCOPED_TRACE(version);
        test::writeFile(getDuradodVersionFileName(), version);
        EXPECT_EQ(dist->GetVersion(), version);
    }
}

TEST(Descriptor, XdgFoldersFallBackToTheHomeFolder) {
    test::ScopedHome home;
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    std::filesystem::path user_home = home.dir() / "home";
    EXPECT_EQ(getDuradodDist()->AppDir, (user_home / ".local/share/zab/zorvik_duradod_package").string());
    EXPECT_EQ(getDownloadDir(), (user_home / ".cache/zab").string());
}

}  // namespace
}  // namespace zorvik
