// The update procedure in a hostile world: killed at any point, transfers cut
// and resumed, a full disk, servers that drip, stall or never stop, and
// answers nested deeper than any parser's stack.

#include <httplib.h>
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "distribution/dist_client.h"
#include "distribution/dist_update.h"
#include "launcher/launcher.h"
#include "net/file_sink.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "support/digest.h"
#include "support/fake_dist_service.h"
#include "support/fake_tracking_server.h"
#include "support/files.h"
#include "support/http_fetch.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/random_bytes.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/signing_key.h"
#include "support/system_texts.h"
#include "support/zip_writer.h"
#include "zorvik_login/api_client.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::FakeDistService;
using test::namesIn;
using test::randomBytes;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Version 2's files: enough entries and bytes that a download and an unpack
// report more than once.
const test::ZipEntries& version2() {
    static const test::ZipEntries entries = {
        {"zorvik_duradod", "#!/bin/sh\nexit 0\n"},
        {"data/", ""},
        {"data/big.bin", randomBytes(1 << 20, 1)},
        {"data/second.bin", randomBytes(256 << 10, 2)},
        {"readme.txt", "version 2"},
    };
    return entries;
}

class UpdateWorld {
public:
    UpdateWorld() : dist_(getDuradodDist()) { dist_->ApiUrl = service.apiUrl(); }

    Dist& dist() { return *dist_; }
    fs::path appDir() const { return dist_->AppDir; }
    fs::path parentDir() const { return appDir().parent_path(); }

    void publish(const std::string& version, const test::ZipEntries& entries) {
        fs::path archive = home.dir() / ("published-" + version + ".zip");
        test::writeZip(archive, entries);
        service.publish("zorvik_duradod", version, archive);
    }

    Result<bool> update(const http::Limits& limits = {}) { return DoDistUpdate(*dist_, "ann", "key-1", {}, limits); }

    // Every file of version 2 with its content, and its version file.
    bool version2IsWhole() const {
        for (const test::ZipEntry& entry : version2()) {
            if (entry.name.ends_with('/')) continue;
            if (test::readFile(appDir() / entry.name) != entry.content) return false;
        }
        return test::readFile(appDir() / ".version") == "2.0";
    }

    // Nothing beside the installation but its update lock: no unpack, swap or
    // journal leftovers. The previous tree is removed in the background, so
    // this waits a little.
    bool onlyTheInstallationRemains() const {
        const std::vector<std::string> expected{".zorvik_duradod_package.update-lock", appDir().filename()};
        return test::eventually([&] { return namesIn(parentDir()) == expected; }, std::chrono::seconds(10));
    }

    test::ScopedHome home;
    FakeDistService service;

private:
    std::shared_ptr<Dist> dist_;
};

// A child process runs the update and is killed with SIGKILL at a point it
// announces; the next update then repairs what is left and ends with the
// whole new installation, with nothing left beside it.
TEST(UpdateRecovery, AKillAtAnyPointLeavesAWholeInstallationAtTheNextStart) {
    http::globalInit();
    struct Case {
        const char* checkpoint;
        // A line the repair logs; empty when the next update needs none.
        std::string repair;
    };
    const Case cases[] = {
        {"downloading", ""},
        {"unpacking_during_download", "update: removed the leftover "},
        {"unpacking", "update: removed the leftover "},
        {"between_swap_renames", "update: finished the interrupted install of 2.0 in "},
        {"before_version_file", "update: finished the interrupted install of 2.0 in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkpoint);
        UpdateWorld world;
        world.publish("1.0", {{"zorvik_duradod", "#!/bin/sh\nexit 1\n"}, {"old.txt", "version 1"}});
        ASSERT_TRUE(world.update());
        world.publish("2.0", version2());

        Result<platform::Process> child =
            platform::spawn(ZORVIK_UPDATE_CHILD, {world.service.apiUrl(), c.checkpoint}, platform::Detach::no, {});
        ASSERT_TRUE(child) << child.error().text();
        EXPECT_EQ(test::waitForExit(*child), 128 + SIGKILL);

        test::LogCapture log;
        Result<bool> updated = world.update();
        ASSERT_TRUE(updated) << updated.error().text();
        EXPECT_TRUE(world.version2IsWhole());
        EXPECT_FALSE(fs::exists(world.appDir() / "old.txt"));
        EXPECT_TRUE(world.onlyTheInstallationRemains()) << ::testing::PrintToString(namesIn(world.parentDir()));
        if (!c.repair.empty()) {
            EXPECT_THAT(log.lines(), Contains(StartsWith(c.repair))) << log.text();
        }
    }
}

// A power cut can't be staged here, so the system calls are watched: the new
// tree (every file and folder of it, by one flush of its file system after
// the last unpacked file was closed), the version file and the folder that
// holds the installation reach the disk before the journal (the only way a
// power cut's damage would be repaired) goes.
TEST(UpdateRecovery, TheNewTreeReachesTheDiskBeforeTheJournalGoes) {
    http::globalInit();
    const fs::path strace = "/usr/bin/strace";
    if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
    UpdateWorld world;
    world.publish("1.0", {{"old.txt", "version 1"}});
    ASSERT_TRUE(world.update());
    world.publish("2.0", version2());

    const fs::path trace = world.home.dir() / "trace";
    Result<platform::Process> child =
        platform::spawn(strace,
                        {"-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,syncfs,close,unlink,unlinkat", "-o",
                         trace.string(), ZORVIK_UPDATE_CHILD, world.service.apiUrl(), "none"},
                        platform::Detach::no, world.home.dir() / "strace.out");
    ASSERT_TRUE(child) << child.error().text();
    const std::optional<int> status = test::waitForExit(*child);
    if (status != 0 && test::readFile(world.home.dir() / "strace.out").find("ptrace") != std::string::npos)
        GTEST_SKIP() << "this system lets no process be traced: " << test::readFile(world.home.dir() / "strace.out");
    ASSERT_EQ(status, 0) << test::readFile(world.home.dir() / "strace.out");
    ASSERT_TRUE(world.version2IsWhole());

    // Up to the journal's removal: the unpacked files closed, whether the
    // unpack folder's file system was flushed after the last of them, and
    // the paths flushed one by one.
    const std::string unpacked = world.parentDir().string() + "/unzip_";
    std::set<std::string> closed;
    bool tree_flushed = false;
    std::vector<std::string> flushed;
    bool journal_removed = false;
    std::istringstream lines(test::readFile(trace));
    static const std::regex call(R"((close|fsync|fdatasync|syncfs)\(\d+<([^>]*)>)");
    for (std::string line; std::getline(lines, line);) {
        if (line.find("unlink") != std::string::npos && line.find(".update-journal\"") != std::string::npos) {
            journal_removed = true;
            break;
        }
        std::smatch match;
        if (!std::regex_search(line, match, call)) continue;
        const std::string name = match[1].str();
        const std::string path = match[2].str();
        const std::size_t inside = path.starts_with(unpacked) ? path.find('/', unpacked.size()) : std::string::npos;
        if (name == "close" && inside != std::string::npos) {
            closed.insert(path.substr(inside + 1));
            tree_flushed = false;
        } else if (name == "syncfs" && path.starts_with(unpacked)) {
            tree_flushed = true;
        } else if (name != "close") {
            flushed.push_back(path);
        }
    }
    ASSERT_TRUE(journal_removed) << test::readFile(trace);
    for (const test::ZipEntry& entry : version2()) {
        if (!entry.name.ends_with('/')) {
            EXPECT_THAT(closed, Contains(entry.name));
        }
    }
    EXPECT_TRUE(tree_flushed) << "no flush of the new tree after its last file";
    EXPECT_THAT(flushed, Contains(world.appDir().string() + "/.version"));
    EXPECT_THAT(flushed, Contains(world.appDir().string()));
    EXPECT_THAT(flushed, Contains(world.parentDir().string()));
}

// The self-update killed at each of its moments: a launcher (the old one or
// the new one) stands at its name and starts, and the next self-update puts
// the new one there, leaving nothing beside it. (Between the two renames of
// Windows there is a moment without one; that build has no kill table.)
TEST(UpdateRecovery, AKillAtAnyPointOfTheSelfUpdateLeavesALauncherThatStarts) {
    http::globalInit();
    const std::string old_bytes = test::readFile("/bin/true");
    const std::string new_bytes = test::readFile(test::publishedLauncher());
    const std::string signature =
        test::SigningKey::fromPemFile(fs::path(ZORVIK_TEST_LAUNCHER_KEY_DIR) / "private.pem").sign(new_bytes);
    test::RunningServer server([&](httplib::Server& s) {
        s.Get("/launcher", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(new_bytes, "application/octet-stream");
        });
        s.Get("/launcher.sig", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(signature, "application/octet-stream");
        });
    });
    for (const char* checkpoint : {"new_file_written", "replaced"}) {
        SCOPED_TRACE(checkpoint);
        test::ScopedHome home;
        const fs::path folder = home.dir() / "app";
        const fs::path launcher = folder / "zorvik-connect-launcher";
        fs::create_directories(folder);
        fs::copy_file("/bin/true", launcher);

        Result<platform::Process> child =
            platform::spawn(ZORVIK_UPDATE_CHILD, {"launcher", server.url("/launcher"), launcher.string(), checkpoint},
                            platform::Detach::no, {});
        ASSERT_TRUE(child) << child.error().text();
        EXPECT_EQ(test::waitForExit(*child), 128 + SIGKILL);

        const std::string standing = test::readFile(launcher);
        EXPECT_TRUE(standing == old_bytes || standing == new_bytes) << standing.size() << " other bytes";
        Result<platform::Process> started = platform::spawn(launcher, {}, platform::Detach::no, {});
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(test::waitForExit(*started), 0);

        Result<platform::Process> again =
            platform::spawn(ZORVIK_UPDATE_CHILD, {"launcher", server.url("/launcher"), launcher.string(), "none"},
                            platform::Detach::no, {});
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(test::waitForExit(*again), 0);
        EXPECT_TRUE(test::readFile(launcher) == new_bytes);
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"zorvik-connect-launcher"});
    }
}

// Something takes AppDir's name between the swap's renames (here a file, as
// a scanner's or another program's hold would), so that neither the new tree
// nor the previous one can move there: the journal and both trees stay, and
// once the obstacle is gone the next update finishes the install.
TEST(UpdateRecovery, ASwapThatCanNeitherFinishNorUndoKeepsItsJournal) {
    http::globalInit();
    UpdateWorld world;
    world.publish("1.0", {{"old.txt", "version 1"}});
    ASSERT_TRUE(world.update());
    world.publish("2.0", version2());
    UpdateOptions options;
    options.checkpoint = [&](UpdateCheckpoint checkpoint) {
        if (checkpoint == UpdateCheckpoint::between_swap_renames) test::writeFile(world.appDir(), "in the way");
    };

    Result<bool> failed = DoDistUpdate(world.dist(), "ann", "key-1", {}, options);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), StartsWith("failed to install app from  "));
    const fs::path journal = world.parentDir() / ".zorvik_duradod_package.update-journal";
    EXPECT_TRUE(fs::exists(journal));
    std::vector<std::string> names = namesIn(world.parentDir());
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("unzip_"); }), 1);
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("swap_"); }), 1);

    // While the obstacle stays, a repair can't finish and takes nothing.
    Result<bool> blocked = world.update();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(namesIn(world.parentDir()), names);

    fs::remove(world.appDir());
    test::LogCapture log;
    Result<bool> updated = world.update();
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_THAT(log.lines(), Contains(StartsWith("update: finished the interrupted install of 2.0 in "))) << log.text();
    EXPECT_TRUE(world.version2IsWhole());
    EXPECT_TRUE(world.onlyTheInstallationRemains()) << ::testing::PrintToString(namesIn(world.parentDir()));
}

// Two processes that keep their archives apart (another TEMP or
// XDG_CACHE_HOME) still update one installation by turns.
TEST(UpdateRecovery, ASecondUpdateOfTheSameInstallationFailsWhileOneRuns) {
    http::globalInit();
    for (const bool own_archive_folder : {false, true}) {
        SCOPED_TRACE(own_archive_folder ? "archives in another folder" : "archives in the same folder");
        UpdateWorld world;
        world.publish("2.0", version2());
        world.service.stallDownloadsAfter(100 << 10);
        std::stop_source stop;
        http::Limits first_limits;
        first_limits.stop = stop.get_token();
        std::thread first([&] { (void)world.update(first_limits); });  // ends when stopped, below
        ASSERT_TRUE(test::eventually(
            [&] { return fs::exists(fs::path(world.dist().ArchiveDownloadDir) / "dist_zorvik_duradod_2.0.zip"); }));

        Dist other = world.dist();
        if (own_archive_folder) other.ArchiveDownloadDir = (world.home.dir() / "other-cache").string();
        Result<bool> second = DoDistUpdate(other, "ann", "key-1");
        stop.request_stop();
        first.join();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), "failed to update zorvik_duradod: another update of it is under way");
    }
}

// Closing the window stops the download at once and waits until the update
// has left the installation whole; nothing starts afterwards.
TEST(UpdateRecovery, ClosingTheWindowStopsTheDownloadAndLeavesTheInstallationWhole) {
    http::globalInit();
    UpdateWorld world;
    world.publish("1.0", {{"old.txt", "version 1"}});
    ASSERT_TRUE(world.update());
    world.publish("2.0", version2());
    world.service.stallDownloadsAfter(100 << 10);
    test::FakeTrackingServer tracking;
    tracking.answerApi("ann", "key-1", {200, "OK", R"([{"config":{"api_url":")" + world.service.apiUrl() + R"("}}])"});

    test::LogCapture log;
    LauncherOptions options;
    options.workflow = Workflow::driven_by_caller;
    options.account = std::make_shared<const Credentials>(Credentials{"key-1", "ann", tracking.url()});
    Launcher launcher({getDuradodDist()}, options);
    std::future<Status> update = std::async(std::launch::async, [&] { return launcher.Update(); });
    ASSERT_TRUE(test::eventually(
        [&] { return fs::exists(fs::path(world.dist().ArchiveDownloadDir) / "dist_zorvik_duradod_2.0.zip"); }));

    launcher.finishUpdates();
    ASSERT_EQ(update.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Status status = update.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::cancelled);
    EXPECT_THAT(log.lines(), Contains("Window closed during an update; waiting until the installation is whole"));
    EXPECT_THAT(log.lines(), Contains("Update stopped; the installation is whole"));
    EXPECT_EQ(test::readFile(world.appDir() / "old.txt"), "version 1");
    EXPECT_EQ(test::readFile(world.appDir() / ".version"), "1.0");
    // Nothing runs after the window has closed.
    Status after = launcher.Run();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), Error(ErrorKind::cancelled, "update failed: the window has closed"));
}

// Serves one file with an ETag and ranges; the first answer can be cut after
// a number of bytes, as a broken connection would cut it.
class RangeServer {
public:
    explicit RangeServer(std::string content)
        : content_(std::move(content)), server_([this](httplib::Server& server) {
              server.Get("/archive.zip", [this](const httplib::Request& request, httplib::Response& response) {
                  serve(request, response);
              });
          }) {}

    std::string url() const { return server_.url("/archive.zip"); }
    void cutFirstAnswerAfter(std::size_t bytes) { cut_after_ = bytes; }
    void setEtag(std::string etag) {
        std::lock_guard lock(mutex_);
        etag_ = std::move(etag);
    }
    std::vector<std::string> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::size_t bytesSent() const { return sent_; }

private:
    void serve(const httplib::Request& request, httplib::Response& response) {
        std::string etag;
        {
            std::lock_guard lock(mutex_);
            etag = etag_;
            ranges_.push_back(request.get_header_value("Range"));
        }
        response.set_header("ETag", etag);
        // cpp-httplib serves the Range itself; a validator that no longer
        // holds must give the whole file instead, with status 200.
        if (!request.get_header_value("Range").empty() && request.get_header_value("If-Range") != etag) {
            const_cast<httplib::Request&>(request).ranges.clear();
            response.status = 200;
        }
        const std::size_t limit = cut_after_.exchange(0);
        auto sent_here = std::make_shared<std::size_t>(0);
        response.set_content_provider(
            content_.size(), "application/zip",
            [this, limit, sent_here](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (limit != 0 && *sent_here >= limit) return false;
                std::size_t count = std::min<std::size_t>(length, 64 << 10);
                if (limit != 0) count = std::min(count, limit - *sent_here);
                *sent_here += count;
                sent_ += count;
                return sink.write(content_.data() + offset, count);
            });
    }

    const std::string content_;
    std::atomic<std::size_t> cut_after_ = 0;
    std::atomic<std::size_t> sent_ = 0;
    mutable std::mutex mutex_;
    std::string etag_ = "\"v1\"";
    std::vector<std::string> ranges_;
    test::RunningServer server_;
};

TEST(ResumedDownload, ABrokenTransferResumesWithARangeAndAChangedFileStartsOver) {
    http::globalInit();
    test::ScopedHome home;
    const std::string content = randomBytes(3 << 20, 7);
    const fs::path target = home.dir() / "archive.zip";

    RangeServer server(content);
    server.cutFirstAnswerAfter(1 << 20);
    EXPECT_FALSE(test::download(server.url(), target, nullptr, http::Resume::partial));
    EXPECT_EQ(fs::file_size(target), 1u << 20);
    EXPECT_TRUE(fs::exists(http::validatorPath(target)));

    const std::size_t sent_before = server.bytesSent();
    std::vector<int> reports;
    std::vector<http::TransferProgress> counts;
    http::FileSink sink(
        target, [&](int p) { reports.push_back(p); }, http::Resume::partial);
    sink.observe([&](const http::TransferProgress& p) { counts.push_back(p); });
    http::Request request;
    request.url = server.url();
    Result<http::FileDownload> resumed = sink.fetch(request);
    ASSERT_TRUE(resumed) << resumed.error().text();
    // The kept part counts as received from the first report on.
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front().received, 1 << 20);
    EXPECT_EQ(counts.front().total, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(resumed->resumed_from, 1 << 20);
    EXPECT_EQ(resumed->md5, test::md5Hex(content));
    EXPECT_EQ(test::readFile(target), content);
    EXPECT_EQ(server.ranges().back(), "bytes=1048576-");
    // Only the missing bytes came the second time, and progress went on from
    // where the file was.
    EXPECT_EQ(server.bytesSent() - sent_before, content.size() - (1 << 20));
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.front(), 33);
    EXPECT_EQ(reports.back(), 100);
    EXPECT_FALSE(fs::exists(http::validatorPath(target)));

    // A file that changed on the server meanwhile is fetched whole.
    server.cutFirstAnswerAfter(1 << 20);
    fs::remove(target);
    EXPECT_FALSE(test::download(server.url(), target, nullptr, http::Resume::partial));
    server.setEtag("\"v2\"");
    Result<http::FileDownload> restarted = test::download(server.url(), target, nullptr, http::Resume::partial);
    ASSERT_TRUE(restarted) << restarted.error().text();
    EXPECT_EQ(restarted->resumed_from, 0);
    EXPECT_EQ(test::readFile(target), content);
}

// An update whose download broke resumes it the next time, unpacking what
// is on disk while the rest arrives, and installs the whole tree that way.
TEST(ResumedDownload, AnUpdateResumedAfterABrokenTransferUnpacksAsTheRestArrives) {
    http::globalInit();
    UpdateWorld world;
    const fs::path archive = world.home.dir() / "published-2.0.zip";
    test::writeZip(archive, version2());
    world.service.publish("zorvik_duradod", "2.0", archive);
    RangeServer server(test::readFile(archive));
    server.cutFirstAnswerAfter(600 << 10);
    world.service.answer("get_dist_download_url", {200, R"({"url":")" + server.url() + R"(","expiration":0})"});
    ASSERT_FALSE(world.update());

    test::LogCapture log;
    Result<bool> updated = world.update();
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(server.ranges().back(), "bytes=614400-");
    EXPECT_THAT(log.lines(), Contains("downloadFile: resuming at 614400")) << log.text();
    EXPECT_THAT(log.lines(), Not(Contains(StartsWith("update: unpacking the archive from the file")))) << log.text();
    EXPECT_TRUE(world.version2IsWhole());
    EXPECT_TRUE(world.onlyTheInstallationRemains()) << ::testing::PrintToString(namesIn(world.parentDir()));
}

// A folder on a file system of its own, small enough to fill: a tmpfs that
// the test mounts (it needs the right to mount; without it the test is
// skipped with that reason).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& at, std::size_t megabytes) : at_(at) {
        fs::create_directories(at_);
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(FullDisk, FailsEarlyAndCleanlyAndKeepsThePreviousInstallation) {
    http::globalInit();
    struct Case {
        const char* name;
        test::ZipEntries entries;
        std::string error_part;
        bool archive_left;
    };
    const Case cases[] = {
        // 40 MB of random bytes can't even be downloaded into 30 MB.
        {"archive larger than the disk", {{"noise.bin", randomBytes(40 << 20, 3)}}, "No space left on device", false},
        // A small archive whose content is far larger than the room left.
        {"content larger than the room left",
         {{"zeros.bin", std::string(200u << 20, '\0')}},
         "not enough free space in ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld world;
        SmallFileSystem disk(world.home.dir() / "small", 30);
        if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs the right to mount)";
        world.dist().AppDir = (world.home.dir() / "small" / "zorvik_duradod_package").string();
        world.dist().ArchiveDownloadDir = (world.home.dir() / "small" / "archives").string();
        world.publish("1.0", {{"old.txt", "version 1"}});
        ASSERT_TRUE(world.update());
        world.publish("2.0", c.entries);

        Result<bool> updated = world.update();
        ASSERT_FALSE(updated);
        EXPECT_THAT(updated.error().text(), HasSubstr(c.error_part));
        EXPECT_EQ(updated.error().kind(), ErrorKind::disk_full);
        EXPECT_EQ(test::readFile(world.appDir() / "old.txt"), "version 1");
        EXPECT_EQ(test::readFile(world.appDir() / ".version"), "1.0");
        // A download that filled the disk leaves nothing of itself behind.
        const fs::path archive = fs::path(world.dist().ArchiveDownloadDir) / "dist_zorvik_duradod_2.0.zip";
        EXPECT_EQ(fs::exists(archive), c.archive_left);
        EXPECT_FALSE(fs::exists(http::validatorPath(archive)));
    }
}

// Peers that lie: each transfer fails near its (shortened) limit, with its
// memory bounded by the answer caps, or, where the lie can be seen through,
// ends whole.
TEST(LyingServers, EachLieFailsNearItsLimitOrIsSeenThrough) {
    http::globalInit();
    auto drip = [](httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return sink.write("xx", 2);
        });
    };
    auto stall_mid_body = [](httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= 4096) {
                                                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                                      return sink.is_writable();
                                                  }
                                                  static const std::string block(4096, 'x');
                                                  return sink.write(block.data(), block.size());
                                              });
    };
    auto endless = [](httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string block = std::string(1, '[') + std::string(64 << 10, ' ');
            return offset == 0 ? sink.write(block.data(), block.size())
                               : sink.write(block.data() + 1, block.size() - 1);
        });
    };
    // Asked for the rest of a file, it answers 206 with the file from its
    // first byte, as a proxy that ignores where a range starts does.
    const std::string whole = randomBytes(256 << 10, 9);
    auto part_from_zero = [&whole](httplib::Response& response) {
        response.set_header("ETag", "\"v1\"");
        response.set_content(whole, "application/zip");
    };
    using Behaviour = std::function<void(httplib::Response&)>;
    test::RunningServer server([&](httplib::Server& s) {
        s.Get("/from-zero", [&](const httplib::Request& request, httplib::Response& response) {
            part_from_zero(response);
            if (request.get_header_value("Range").empty()) return;
            // cpp-httplib would serve the range itself; this server doesn't.
            const_cast<httplib::Request&>(request).ranges.clear();
            response.status = 206;
            response.set_header("Content-Range",
                                "bytes 0-" + std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size()));
        });
        for (const auto& [path, behaviour] : std::vector<std::pair<std::string, Behaviour>>{
                 {"/drip", drip}, {"/stall", stall_mid_body}, {"/endless", endless}}) {
            s.Get(path, [behaviour](const httplib::Request&, httplib::Response& response) { behaviour(response); });
            s.Post("/api" + path + "/get_dist_info",
                   [behaviour](const httplib::Request&, httplib::Response& response) { behaviour(response); });
            s.Post("/api" + path + "/get_dist_download_url",
                   [behaviour](const httplib::Request&, httplib::Response& response) { behaviour(response); });
        }
    });
    http::Limits limits;
    limits.stall_timeout = std::chrono::seconds(2);
    const std::string stalled = "transfer stalled: fewer than 1024 bytes in 2000 ms";
    const std::string too_long = "answer larger than 16777216 bytes";

    struct Case {
        std::string name;
        std::function<Status()> call;
        std::string error;
        ErrorKind kind;
    };
    Dist dist;
    auto distAt = [&](const std::string& behaviour) {
        dist.ApiUrl = server.url("/api/" + behaviour.substr(1));
        return dist;
    };
    auto info = [&](const std::string& path) -> Status {
        Result<DistInfoResp> answer = getDistInfo(distAt(path), "ann", "k", "app", "master", "linux/amd64", limits);
        return answer ? Status() : Status(std::unexpected(answer.error()));
    };
    auto url = [&](const std::string& path) -> Status {
        Result<DistUrlResp> answer = getDistUrl(distAt(path), "ann", "k", "app", "1.0", "linux/amd64", limits);
        return answer ? Status() : Status(std::unexpected(answer.error()));
    };
    test::ScopedHome home;
    auto download = [&](const std::string& path) -> Status {
        Result<http::FileDownload> got =
            test::download(server.url(path), home.dir() / "file", nullptr, http::Resume::no, limits);
        return got ? Status() : Status(std::unexpected(got.error()));
    };
    // A partial file and its validator, left by a transfer that broke.
    auto resume_from_zero = [&]() -> Status {
        const fs::path target = home.dir() / "partial.zip";
        test::writeFile(target, whole.substr(0, 1000));
        test::writeFile(http::validatorPath(target), "\"v1\"");
        Result<http::FileDownload> resumed =
            test::download(server.url("/from-zero"), target, nullptr, http::Resume::partial, limits);
        if (!resumed) return std::unexpected(resumed.error());
        EXPECT_EQ(resumed->resumed_from, 0);
        EXPECT_EQ(resumed->md5, test::md5Hex(whole));
        EXPECT_TRUE(test::readFile(target) == whole) << "the file is not the server's";
        EXPECT_FALSE(fs::exists(http::validatorPath(target)));
        return {};
    };

    // A service and an archive on plain http off this computer: 127.0.0.2
    // stands in for such a host. Were the https rule missing, both would be
    // reached, with the API key in the headers.
    std::atomic<int> reached_elsewhere{0};
    test::RunningServer elsewhere(
        [&](httplib::Server& s) {
            s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
                ++reached_elsewhere;
                return httplib::Server::HandlerResponse::Unhandled;
            });
        },
        "127.0.0.2");
    const std::string rule = "only https is allowed, or plain http to this computer's loopback address";
    FakeDistService service;
    test::FakeTrackingServer tracking;
    tracking.answerApi("ann", "key-1",
                       {200, "OK", R"([{"config":{"api_url":")" + elsewhere.url("/api/v1") + R"("}}])"});
    auto updateThroughTheTrackingServer = [&]() -> Status {
        LauncherOptions options;
        options.workflow = Workflow::driven_by_caller;
        options.account = std::make_shared<const Credentials>(Credentials{"key-1", "ann", tracking.url()});
        Launcher launcher({getDuradodDist()}, options);
        return launcher.Update();
    };
    const fs::path archive = fs::path(getDuradodDist()->ArchiveDownloadDir) / "dist_zorvik_duradod_2.0.zip";
    auto updateWithArchiveAt = [&](const std::string& address) -> Status {
        test::writeZip(home.dir() / "published.zip", {{"readme.txt", "version 2"}});
        service.publish("zorvik_duradod", "2.0", home.dir() / "published.zip");
        service.answer("get_dist_download_url", {200, R"({"url":")" + address + R"(","expiration":0})"});
        std::shared_ptr<Dist> dist = getDuradodDist();
        dist->ApiUrl = service.apiUrl();
        Result<bool> updated = DoDistUpdate(*dist, "ann", "key-1", {}, limits);
        return updated ? Status() : Status(std::unexpected(updated.error()));
    };
    // Another origin on this computer, which the https rule lets through:
    // nothing that carries the key may reach it, by a redirect or through a
    // forged server answer.
    std::atomic<int> keys_at_other_origin{0};
    test::RunningServer other_origin([&](httplib::Server& s) {
        s.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
            if (request.has_header("Zorvik-Api-Key")) ++keys_at_other_origin;
            return httplib::Server::HandlerResponse::Unhandled;
        });
    });
    test::RunningServer redirector([&](httplib::Server& s) {
        s.Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(elsewhere.url("/a.zip"));
        });
        s.Post("/api/moved/get_dist_info", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other_origin.url("/api/v1/get_dist_info"), 307);
        });
        s.Post("/api", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other_origin.url("/api"), 307);
        });
    });
    auto infoRedirectedElsewhere = [&]() -> Status {
        Dist moved;
        moved.ApiUrl = redirector.url("/api/moved");
        Result<DistInfoResp> answer = getDistInfo(moved, "ann", "key-1", "app", "master", "linux/amd64", limits);
        return answer ? Status() : Status(std::unexpected(answer.error()));
    };
    auto checkRedirectedElsewhere = [&]() -> Status {
        Credentials account{"key-1", "ann", redirector.url()};
        return CheckCredentials(&account, limits);
    };

    // A tracking server on plain http off this computer, whose answer anyone
    // on the path could have written, and the distribution service that the
    // launcher was built with.
    std::mutex plain_answer_mutex;
    std::string plain_answer;
    test::RunningServer plain_tracking(
        [&](httplib::Server& s) {
            s.Post("/api", [&](const httplib::Request&, httplib::Response& response) {
                std::lock_guard lock(plain_answer_mutex);
                response.set_content(plain_answer, "application/json");
            });
        },
        "127.0.0.2");
    FakeDistService built_in;
    const std::string plain_key = "key-of-ann-on-plain-http";
    const std::string ignored_line = "Not using the distribution service " + other_origin.url("/api/v1") +
                                     " that the tracking server " + plain_tracking.url() +
                                     " names: a tracking server reached over plain http may name a service on its "
                                     "own host only";
    auto updateThroughPlainHttp = [&](const std::string& api_url, int updates) -> Status {
        {
            std::lock_guard lock(plain_answer_mutex);
            plain_answer = R"([{"config":{"api_url":")" + api_url + R"("}}])";
        }
        std::shared_ptr<Dist> dist = getDuradodDist();
        dist->ApiUrl = built_in.apiUrl();
        LauncherOptions options;
        options.workflow = Workflow::driven_by_caller;
        options.account = std::make_shared<const Credentials>(Credentials{plain_key, "ann", plain_tracking.url()});
        Launcher launcher({dist}, options);
        Status status;
        for (int i = 0; i < updates; ++i) status = launcher.Update();
        return status;
    };
    // Twice, and the log says once why the address is not used.
    auto ignoredElsewhere = [&]() -> Status {
        const std::size_t asked_before = built_in.requestsTo("/get_dist_info").size();
        test::LogCapture log;
        Status status = updateThroughPlainHttp(other_origin.url("/api/v1"), 2);
        EXPECT_EQ(built_in.requestsTo("/get_dist_info").size(), asked_before + 2);
        EXPECT_EQ(std::ranges::count(log.lines(), ignored_line), 1) << log.text();
        EXPECT_THAT(log.text(), Not(HasSubstr(plain_key)));
        return status;
    };

    const std::vector<Case> cases = {
        {"part from the first byte when the rest was asked for", resume_from_zero, "", ErrorKind{}},
        // A loopback tracking server may name a service on any host.
        {"api_url over plain http elsewhere", updateThroughTheTrackingServer,
         "failed to get current zorvik_duradod dist info: refused " + elsewhere.url("/api/v1/get_dist_info") + ": " +
             rule,
         ErrorKind::refused},
        {"archive over plain http elsewhere", [&] { return updateWithArchiveAt(elsewhere.url("/a.zip")); },
         "failed to download from url " + elsewhere.url("/a.zip") + " to " + archive.string() + " refused " +
             elsewhere.url("/a.zip") + ": " + rule,
         ErrorKind::refused},
        {"archive redirected to plain http elsewhere", [&] { return updateWithArchiveAt(redirector.url("/moved")); },
         "failed to download from url " + redirector.url("/moved") + " to " + archive.string() +
             " refused a redirect to " + elsewhere.url("/a.zip") + ": " + rule,
         ErrorKind::refused},
        {"api_url elsewhere from a tracking server on plain http", ignoredElsewhere,
         "failed to get current zorvik_duradod dist info: bad status: 404 Not Found", ErrorKind::refused},
        {"api_url on its own host from a tracking server on plain http",
         [&] { return updateThroughPlainHttp(elsewhere.url("/api/v1"), 1); },
         "failed to get current zorvik_duradod dist info: refused " + elsewhere.url("/api/v1/get_dist_info") + ": " +
             rule,
         ErrorKind::refused},
        {"dist info redirected to another origin", infoRedirectedElsewhere,
         "refused a redirect to " + other_origin.url("/api/v1/get_dist_info") +
             ": this request's headers may go to its own origin only",
         ErrorKind::refused},
        {"tracking server's call redirected to another origin", checkRedirectedElsewhere,
         "bad status: 307 Temporary Redirect", ErrorKind::refused},
        {"archive that drips", [&] { return download("/drip"); }, stalled, ErrorKind::timeout},
        {"archive that stalls mid-body", [&] { return download("/stall"); }, stalled, ErrorKind::timeout},
        {"dist info that drips", [&] { return info("/drip"); }, stalled, ErrorKind::timeout},
        {"dist info without end", [&] { return info("/endless"); }, too_long, ErrorKind::bad_data},
        {"dist url without end", [&] { return url("/endless"); }, too_long, ErrorKind::bad_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        Status status = c.call();
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            EXPECT_TRUE(status) << status.error().text();
            continue;
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_EQ(status.error().kind(), c.kind);
        // Near the limit: a stall fails within a few seconds of its mark.
        if (c.kind == ErrorKind::timeout) {
            EXPECT_LT(took, limits.stall_timeout + std::chrono::seconds(3));
        }
    }
    EXPECT_EQ(reached_elsewhere.load(), 0);
    EXPECT_EQ(keys_at_other_origin.load(), 0);
}

TEST(NestedAnswers, ADistAnswerNestedDeeperThanTheLimitFailsToDecode) {
    http::globalInit();
    FakeDistService service;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    service.answer("get_dist_download_url", {200, R"({"url":"https://x/a.zip","expiration":)" + deep + "}"});
    Dist dist;
    dist.ApiUrl = service.apiUrl();
    Result<DistUrlResp> answer = getDistUrl(dist, "ann", "k", "app", "1.0", "linux/amd64");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Error(ErrorKind::bad_data, "json: nesting deeper than 512 levels"));
}

}  // namespace
}  // namespace zorvik
