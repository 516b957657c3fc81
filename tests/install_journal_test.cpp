// The repair that every update makes first, from folders and journals laid
// out by hand as an interrupted swap, a failing disk or a tampered journal
// would leave them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "distribution/dist_update.h"
#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/zip_writer.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;

// A tree standing for one version: one file that names it. The previous
// tree has its version file; a new one gets its version file only from the
// install.
enum class Tree { none, previous, next, next_with_a_folder_at_the_version_file };

void lay(const fs::path& folder, Tree tree) {
    switch (tree) {
        case Tree::none:
            return;
        case Tree::previous:
            test::writeFile(folder / "which.txt", "previous");
            test::writeFile(folder / ".version", "1.0");
            return;
        case Tree::next:
            test::writeFile(folder / "which.txt", "next");
            return;
        case Tree::next_with_a_folder_at_the_version_file:
            test::writeFile(folder / "which.txt", "next");
            fs::create_directories(folder / ".version");
            return;
    }
}

// One installation whose folders a test lays out by hand, and the service
// that its update asks.
class Installation {
public:
    Installation() : dist_(getDuradodDist()) { dist_->ApiUrl = service_.apiUrl(); }

    fs::path appDir() const { return pathFromUtf8(dist_->AppDir); }
    fs::path parent() const { return appDir().parent_path(); }

    // The next update, with `journal` beside AppDir and the service naming
    // `current` as the version to have: the update ends after its repair
    // when that is the version the repair leaves.
    Result<bool> updateWithJournal(const std::string& journal, const std::string& current) {
        test::writeFile(parent() / ".zorvik_duradod_package.update-journal", journal);
        test::writeZip(home_.dir() / "published.zip", {{"which.txt", "published"}});
        service_.publish("zorvik_duradod", current, home_.dir() / "published.zip");
        return DoDistUpdate(*dist_, "ann", "key-1");
    }

private:
    test::ScopedHome home_;
    test::FakeDistService service_;
    std::shared_ptr<Dist> dist_;
};

const std::string kJournal =
    R"({"version":"2.0","unpack":"unzip_zorvik_duradod_package_a","swap":"swap_zorvik_duradod_package_a"})";

TEST(InstallJournal, EachInterruptedSwapIsFinishedOrUndoneBeforeTheUpdateGoesOn) {
    struct Case {
        const char* name;
        Tree app_dir;
        Tree unpack;
        Tree swap;
        // The journal's text; its folders are "unzip_<base>_a" and
        // "swap_<base>_a".
        std::string journal;
        // What the repair leaves at AppDir, and the beginning of the line it
        // logs.
        std::string which;
        std::string version;
        std::string logged;
    };
    const Case cases[] = {
        {"before the first rename", Tree::previous, Tree::next, Tree::none, kJournal, "previous", "1.0",
         "update: removed the leftover "},
        {"after the second rename", Tree::next, Tree::none, Tree::previous, kJournal, "next", "2.0",
         "update: finished the interrupted install of 2.0 in "},
        {"between the renames", Tree::none, Tree::next, Tree::previous, kJournal, "next", "2.0",
         "update: finished the interrupted install of 2.0 in "},
        {"between the renames, the new tree gone", Tree::none, Tree::none, Tree::previous, kJournal, "previous", "1.0",
         "update: restored the previous installation in "},
        {"after the second rename, the version file can't be written", Tree::next_with_a_folder_at_the_version_file,
         Tree::none, Tree::previous, kJournal, "previous", "1.0", "update: restored the previous installation in "},
        {"between the renames, the version file can't be written", Tree::none,
         Tree::next_with_a_folder_at_the_version_file, Tree::previous, kJournal, "previous", "1.0",
         "update: restored the previous installation in "},
        {"a journal that isn't JSON", Tree::previous, Tree::next, Tree::none, "{\"version\":", "previous", "1.0",
         "update: removed an unreadable update journal "},
        // Were the names taken as they are, the previous tree would be taken
        // for the new one and given its version file.
        {"a journal naming a folder that isn't the update's", Tree::previous, Tree::none, Tree::none,
         R"({"version":"2.0","unpack":"unzip_zorvik_duradod_package_a","swap":"keep"})", "previous", "1.0",
         "update: removed an unreadable update journal "},
        {"a journal naming a folder elsewhere", Tree::previous, Tree::none, Tree::none,
         R"({"version":"2.0","unpack":"unzip_zorvik_duradod_package_a/../keep","swap":"swap_zorvik_duradod_package_a"})",
         "previous", "1.0", "update: removed an unreadable update journal "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        const fs::path app_dir = installation.appDir();
        const fs::path parent = installation.parent();
        lay(app_dir, c.app_dir);
        lay(parent / "unzip_zorvik_duradod_package_a", c.unpack);
        lay(parent / "swap_zorvik_duradod_package_a", c.swap);
        test::writeFile(parent / "keep" / "mine.txt", "the user's");

        test::LogCapture log;
        Result<bool> updated = installation.updateWithJournal(c.journal, c.version);
        ASSERT_TRUE(updated) << updated.error().text();
        EXPECT_FALSE(*updated);
        EXPECT_EQ(test::readFile(app_dir / "which.txt"), c.which);
        EXPECT_EQ(test::readFile(app_dir / ".version"), c.version);
        EXPECT_THAT(log.lines(), Contains(StartsWith(c.logged))) << log.text();
        EXPECT_EQ(test::readFile(parent / "keep" / "mine.txt"), "the user's");
        EXPECT_EQ(test::namesIn(parent),
                  (std::vector<std::string>{".zorvik_duradod_package.update-lock", "keep", "zorvik_duradod_package"}));
    }
}

// A restore whose result the log line gives names AppDir and, when a step of
// the install failed, that step's failure.
TEST(InstallJournal, ARestoreLogsWhyTheNewTreeCouldNotStay) {
    Installation installation;
    const fs::path app_dir = installation.appDir();
    lay(app_dir, Tree::next_with_a_folder_at_the_version_file);
    lay(installation.parent() / "swap_zorvik_duradod_package_a", Tree::previous);

    test::LogCapture log;
    ASSERT_TRUE(installation.updateWithJournal(kJournal, "1.0"));
    EXPECT_THAT(log.lines(), Contains("update: restored the previous installation in " + test::shown(app_dir) +
                                      ": open " + test::shown(app_dir / ".version") + ": " + test::isAFolderText()))
        << log.text();
}

}  // namespace
}  // namespace zorvik
