#include "distribution/dist_update.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/file.h"
#include "support/digest.h"
#include "support/environment.h"
#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/zip_writer.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::FakeDistService;
using test::namesIn;
using test::shown;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Files = test::ZipEntries;
using test::writeZip;

struct Report {
    std::string message;
    int percent;
};

// One update's world: a home of its own, the fake service and the managed
// application's Dist pointed at it.
class Scenario {
public:
    // `home_name` names the user's folder (UTF-8).
    explicit Scenario(std::string_view home_name = "zorvik-test-") : home(home_name), dist_(getDuradodDist()) {
        dist_->ApiUrl = service.apiUrl();
    }

    const Dist& dist() const { return *dist_; }
    fs::path appDir() const { return pathFromUtf8(dist_->AppDir); }
    fs::path parentDir() const { return appDir().parent_path(); }
    fs::path archivePath(const std::string& version) const {
        return pathFromUtf8(dist_->ArchiveDownloadDir) / ("dist_zorvik_duradod_" + version + ".zip");
    }
    fs::path published(const std::string& version) const { return home.dir() / ("published-" + version + ".zip"); }

    // Publishes an archive of `files` as `version`; gives its digest.
    std::string publish(const std::string& version, const Files& files) {
        writeZip(published(version), files);
        return service.publish("zorvik_duradod", version, published(version));
    }

    // An installation of `version` as an earlier run would have left it.
    void installPrevious(const std::string& version) const {
        fs::create_directories(appDir());
        test::writeFile(appDir() / "old.txt", "previous tree");
        test::writeFile(appDir() / ".version", version);
    }

    bool previousIsInPlace(const std::string& version) const {
        return namesIn(appDir()) == std::vector<std::string>{".version", "old.txt"} &&
               test::readFile(appDir() / ".version") == version;
    }

    Result<bool> update() {
        return DoDistUpdate(*dist_, "alice", "key", [this](const std::string& message, int percent) {
            reports.push_back({message, percent});
        });
    }

    // The messages reported, each once, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> distinct;
        for (const Report& report : reports) {
            if (distinct.empty() || distinct.back() != report.message) distinct.push_back(report.message);
        }
        return distinct;
    }

    // Nothing but the installation and its update lock in its parent folder:
    // no unpack folder, and no swap folder once its background removal is
    // done.
    bool onlyTheInstallationRemains() const {
        const std::vector<std::string> expected{".zorvik_duradod_package.update-lock", "zorvik_duradod_package"};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (namesIn(parentDir()) != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    test::ScopedHome home;
    FakeDistService service;
    std::vector<Report> reports;

private:
    std::shared_ptr<Dist> dist_;
};

const Files kVersion2 = {{"zorvik_duradod", "#!/bin/sh\necho 2.0.1\n"}, {"data/", ""}, {"data/version.txt", "2.0.1"}};

TEST(DistUpdate, FirstInstallDownloadsUnpacksAndWritesTheVersionFile) {
    test::LogCapture log;
    Scenario s;
    s.publish("2.0.1", kVersion2);
    Result<bool> installed = s.update();

    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(*installed);
    EXPECT_THAT(namesIn(s.appDir()), UnorderedElementsAre("zorvik_duradod", "data", ".version"));
    EXPECT_EQ(test::readFile(s.appDir() / "data/version.txt"), "2.0.1");
#ifndef _WIN32
    // On Windows the extension, not a bit, makes a file a program.
    EXPECT_EQ(fs::status(s.appDir() / "zorvik_duradod").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
    EXPECT_EQ(test::readFile(s.appDir() / ".version"), "2.0.1");
    EXPECT_EQ(test::readFile(s.archivePath("2.0.1")), test::readFile(s.published("2.0.1")));
    EXPECT_TRUE(s.onlyTheInstallationRemains());

    ASSERT_FALSE(s.reports.empty());
    EXPECT_EQ(s.reports.front().percent, 0);
    EXPECT_THAT(s.messages(),
                ElementsAre("Retrieving dist info for zorvik_duradod..", "Downloading update for zorvik_duradod..",
                            "Installing update 2.0.1 for zorvik_duradod"));
    EXPECT_EQ(s.reports.back().percent, 100);
    EXPECT_THAT(log.lines(), AllOf(Contains("update: archive download"),
                                   Contains("update: swapping app dir before install: " + shown(s.appDir())),
                                   Contains("update: installing to: " + shown(s.appDir()))));
}

// The user's folder, and so the installation and the archive folder, named
// with letters outside ASCII (on Windows outside the system's code page too),
// and entries named so in the archive.
TEST(DistUpdate, InstallsInAUserFolderNamedOutsideAscii) {
    test::LogCapture log;
    Scenario s("zorvik-test-Zoë 山田-");
    s.installPrevious("1.0");
    s.publish("2.0.1", {{"zorvik_duradod", "program"}, {"données/", ""}, {"données/é 山.txt", "texte"}});
    Result<bool> installed = s.update();

    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(*installed);
    EXPECT_THAT(namesIn(s.appDir()), UnorderedElementsAre("zorvik_duradod", "données", ".version"));
    EXPECT_EQ(test::readFile(s.appDir() / pathFromUtf8("données/é 山.txt")), "texte");
    EXPECT_EQ(test::readFile(s.appDir() / ".version"), "2.0.1");
    EXPECT_EQ(test::readFile(s.archivePath("2.0.1")), test::readFile(s.published("2.0.1")));
    EXPECT_TRUE(s.onlyTheInstallationRemains());
    EXPECT_THAT(log.lines(), AllOf(Contains("update: swapping app dir before install: " + shown(s.appDir())),
                                   Contains("update: installing to: " + shown(s.appDir()))));
}

TEST(DistUpdate, NextVersionReplacesTheWholeTree) {
    Scenario s;
    s.installPrevious("1.0");
    s.publish("2.0.1", kVersion2);
    Result<bool> installed = s.update();

    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(*installed);
    EXPECT_THAT(namesIn(s.appDir()), UnorderedElementsAre("zorvik_duradod", "data", ".version"));
    EXPECT_EQ(test::readFile(s.appDir() / ".version"), "2.0.1");
    EXPECT_TRUE(s.onlyTheInstallationRemains());
}

// A deep tree (node_modules, site-packages) whose paths pass 300 characters,
// past Windows' old limit of 260: it is unpacked, and removed whole when the
// next version replaces it.
TEST(DistUpdate, EntriesPastThreeHundredCharactersAreInstalledAndRemovedWhole) {
    Scenario s;
    std::string deep;
    for (int level = 0; level < 8; ++level)
        deep += "node_modules/package-with-a-long-name-" + std::to_string(level) + "/";
    const std::string deep_file = deep + "index.js";
    s.publish("2.0.1", {{"zorvik_duradod", "program"}, {deep_file, "module.exports = 2;"}});
    Result<bool> installed = s.update();

    ASSERT_TRUE(installed) << installed.error().text();
    const fs::path installed_file = s.appDir() / pathFromUtf8(deep_file);
    ASSERT_GT(installed_file.native().size(), 300u);
    // Read through the platform's files, which take paths of any length.
    EXPECT_EQ(platform::readWholeFile(installed_file, 1024).value_or("missing"), "module.exports = 2;");

    s.publish("3.0", {{"zorvik_duradod", "program 3"}});
    installed = s.update();
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_THAT(namesIn(s.appDir()), UnorderedElementsAre("zorvik_duradod", ".version"));
    EXPECT_TRUE(s.onlyTheInstallationRemains()) << "the previous deep tree was not removed whole";
}

TEST(DistUpdate, CurrentVersionTouchesNothing) {
    test::LogCapture log;
    Scenario s;
    s.installPrevious("2.0.1");
    s.publish("2.0.1", kVersion2);
    Result<bool> installed = s.update();

    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_FALSE(*installed);
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].message, "Retrieving dist info for zorvik_duradod..");
    EXPECT_EQ(s.reports[0].percent, 0);
    EXPECT_THAT(log.lines(), Contains("update: dist up to date"));
    EXPECT_TRUE(s.previousIsInPlace("2.0.1"));
    EXPECT_FALSE(fs::exists(s.archivePath("2.0.1")));
    EXPECT_EQ(s.service.requests().size(), 1u);
}

// An archive of the version already on disk is installed when its digest is
// the service's and downloaded again when it isn't.
TEST(DistUpdate, ArchiveAlreadyOnDiskIsReusedOnlyWithTheRightDigest) {
    struct Case {
        const char* name;
        // What an earlier run left where the archive goes; empty: the archive itself.
        std::string left_on_disk;
        bool downloaded;
    };
    const Case cases[] = {
        {"the published archive is reused without any download", "", false},
        // What an earlier, broken download may have left.
        {"a cut-short archive is downloaded again", "PK\x03\x04 cut short", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Scenario s;
        const std::string md5 = s.publish("2.0.1", kVersion2);
        fs::create_directories(s.archivePath("2.0.1").parent_path());
        if (c.left_on_disk.empty())
            fs::copy_file(s.published("2.0.1"), s.archivePath("2.0.1"));
        else
            test::writeFile(s.archivePath("2.0.1"), c.left_on_disk);
        Result<bool> installed = s.update();

        ASSERT_TRUE(installed) << installed.error().text();
        EXPECT_TRUE(*installed);
        EXPECT_EQ(test::readFile(s.appDir() / ".version"), "2.0.1");
        EXPECT_EQ(test::readFile(s.archivePath("2.0.1")), test::readFile(s.published("2.0.1")));
        if (c.downloaded) {
            EXPECT_THAT(log.lines(), Contains("update: need archive re-download hash mismatch " +
                                              test::md5Hex(c.left_on_disk) + " != " + md5));
            EXPECT_THAT(s.messages(), ElementsAre("Retrieving dist info for zorvik_duradod..",
                                                  "Downloading update for zorvik_duradod..",
                                                  "Installing update 2.0.1 for zorvik_duradod"));
            EXPECT_THAT(s.service.requests(), SizeIs(3));
        } else {
            EXPECT_THAT(log.lines(), Contains("update: archive already downloaded for 2.0.1"));
            EXPECT_THAT(s.messages(), ElementsAre("Retrieving dist info for zorvik_duradod..",
                                                  "Installing update 2.0.1 for zorvik_duradod"));
            EXPECT_THAT(s.service.requests(), SizeIs(1));
        }
    }
}

TEST(DistUpdate, WorksWithoutAProgressCallback) {
    Scenario s;
    s.publish("2.0.1", kVersion2);
    Result<bool> installed = DoDistUpdate(s.dist(), "alice", "key");
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(*installed);
    EXPECT_EQ(test::readFile(s.appDir() / ".version"), "2.0.1");
}

// Every failure ends with the previous installation as it was and nothing
// else beside it; an archive that was downloaded stays for the next run.
TEST(DistUpdate, FailuresLeaveThePreviousInstallation) {
    using ErrorText = Matcher<const std::string&>;
    struct Case {
        const char* name;
        std::function<void(Scenario&)> arrange;
        std::function<ErrorText(Scenario&)> error;
        bool archive_kept;
    };
    const Case cases[] = {
        {"dist info fails", [](Scenario& s) { s.service.requireAccount("bob", "other"); },
         [](Scenario&) -> ErrorText {
             return Eq("failed to get current zorvik_duradod dist info: bad status: 401 Unauthorized");
         },
         false},
        {"dist url fails",
         [](Scenario& s) {
             s.service.answer("get_dist_download_url", {500, "{}"});
         },
         [](Scenario&) -> ErrorText {
             return Eq("failed to get zorvik_duradod dist url: bad status: 500 Internal Server Error");
         },
         false},
        {"download fails", [](Scenario& s) { s.service.failDownloads(404); },
         [](Scenario& s) -> ErrorText {
             return Eq("failed to download from url " + s.service.downloadUrl("zorvik_duradod", "2.0.1") + " to " +
                       shown(s.archivePath("2.0.1")) + " bad status: 404 Not Found");
         },
         true},
        {"digest differs after download",
         [](Scenario& s) { s.service.lieAboutDigest("zorvik_duradod", "2.0.1", std::string(32, '0')); },
         [](Scenario& s) -> ErrorText {
             return Eq("failed to verify downloaded archive " + shown(s.archivePath("2.0.1")) + ": its MD5 digest " +
                       test::md5OfFile(s.published("2.0.1")) + " differs from " + std::string(32, '0') +
                       " given by the distribution service");
         },
         true},
        {"corrupt archive",
         [](Scenario& s) {
             // Published with its true digest, so only unpacking finds out.
             test::writeFile(s.published("2.0.1"), "not a zip archive at all, though its digest is right");
             s.service.publish("zorvik_duradod", "2.0.1", s.published("2.0.1"));
         },
         [](Scenario& s) -> ErrorText {
             // The unpack folder's name ends in a random part.
             return AllOf(StartsWith("failed to unzip from file " + shown(s.archivePath("2.0.1")) + " to dir " +
                                     shown(s.parentDir() / "unzip_zorvik_duradod_package_")),
                          EndsWith(" Not a zip archive"));
         },
         true},
        {"entry past its declared size",
         [](Scenario& s) {
             // 32 MiB of zeros in an entry that declares 10 bytes, all that
             // the free-space check counts; its checksum is true.
             const std::string zeros(32 << 20, '\0');
             test::writeFile(s.published("2.0.1"), test::layOutZip({{"zorvik_duradod", test::deflated(zeros),
                                                                     ZIP_CM_DEFLATE, test::crc32Of(zeros), 10}}));
             s.service.publish("zorvik_duradod", "2.0.1", s.published("2.0.1"));
         },
         [](Scenario& s) -> ErrorText {
             return AllOf(StartsWith("failed to unzip from file " + shown(s.archivePath("2.0.1")) + " to dir " +
                                     shown(s.parentDir() / "unzip_zorvik_duradod_package_")),
                          EndsWith(" archive entry zorvik_duradod unpacks to more than the 10 bytes it declares"));
         },
         true},
        {"version with a path separator",
         [](Scenario& s) {
             s.service.answer("get_dist_info", {200, R"({"version":"../../evil","md5":"0"})"});
         },
         [](Scenario&) -> ErrorText {
             return Eq("failed to name the archive of version ../../evil: the version text holds a path separator");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.installPrevious("1.0");
        s.publish("2.0.1", kVersion2);
        c.arrange(s);
        Result<bool> installed = s.update();

        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().text(), c.error(s));
        EXPECT_TRUE(s.previousIsInPlace("1.0"));
        EXPECT_TRUE(s.onlyTheInstallationRemains());
        // Nothing else is written where archives go, whatever the version says.
        EXPECT_EQ(namesIn(s.dist().ArchiveDownloadDir), c.archive_kept
                                                            ? std::vector<std::string>{"dist_zorvik_duradod_2.0.1.zip"}
                                                            : std::vector<std::string>{});
    }
}

// Keeps a folder from being renamed for the lifetime of the object, by the
// system's own means: on Linux the immutable attribute, which holds even for
// root; on Windows its file `held` held open without sharing its deletion,
// which Windows doesn't let a rename of its folder pass (Wine, working on
// Linux files, does).
class Pinned {
public:
#ifdef _WIN32
    Pinned(const fs::path& folder, const char* held)
        : file_(CreateFileW((folder / held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~Pinned() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    bool set() const { return file_ != INVALID_HANDLE_VALUE && !test::underWine(); }
    static constexpr const char* kUnset = "Wine renames a folder whose files are open, as Linux does";

private:
    HANDLE file_;
#else
    Pinned(const fs::path& folder, const char*) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
        int locked = flags_ | FS_IMMUTABLE_FL;
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &locked) == 0;
    }
    ~Pinned() {
        if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool set() const { return set_; }
    static constexpr const char* kUnset = "this file system or user can't make a folder immutable";

private:
    int fd_;
    int flags_ = 0;
    bool set_ = false;
#endif
};

TEST(DistUpdate, InstallationThatCantBeMovedAsideStaysInPlace) {
    Scenario s;
    s.installPrevious("1.0");
    s.publish("2.0.1", kVersion2);
    Pinned pinned(s.appDir(), "old.txt");
    if (!pinned.set()) GTEST_SKIP() << Pinned::kUnset;
    Result<bool> installed = s.update();

    ASSERT_FALSE(installed);
#ifdef _WIN32
    const auto refusal = AnyOf(EndsWith(platform::systemErrorText(ERROR_ACCESS_DENIED)),
                               EndsWith(platform::systemErrorText(ERROR_SHARING_VIOLATION)));
#else
    const auto refusal = EndsWith("Operation not permitted");
#endif
    EXPECT_THAT(installed.error().text(), AllOf(StartsWith("failed to swap app dir from " + shown(s.appDir()) + " to " +
                                                           shown(s.parentDir() / "swap_zorvik_duradod_package_")),
                                                refusal));
    EXPECT_TRUE(s.previousIsInPlace("1.0"));
    EXPECT_TRUE(s.onlyTheInstallationRemains());
}

TEST(DistUpdate, VersionFileThatCantBeWrittenRestoresThePreviousInstallation) {
    Scenario s;
    s.installPrevious("1.0");
    // A folder where the version file belongs: it can't be opened as a file.
    s.publish("2.0.1", {{"zorvik_duradod", "new"}, {".version/", ""}});
    Result<bool> installed = s.update();

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "failed to create version files to " + shown(s.appDir()) + " open " +
                                            shown(s.appDir() / ".version") + ": " + test::isAFolderText());
    EXPECT_TRUE(s.previousIsInPlace("1.0"));
    EXPECT_TRUE(s.onlyTheInstallationRemains());
}

}  // namespace
}  // namespace zorvik
