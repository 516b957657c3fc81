#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "launcher/launcher.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/signing_key.h"
#include "support/system_texts.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using test::base64;
using test::Gate;
using test::SigningKey;

// The key of the launchers' publisher in these tests: what the file server
// serves is signed with it, unless a case says otherwise.
const SigningKey& publisherKey() {
    static const SigningKey key;
    return key;
}

struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // A redirect's target, for status 3xx.
    Gate* gate = nullptr;
    // Whether "<path>.sig" holds the publisher's signature of the body.
    bool signed_by_publisher = true;
};

Reply file(std::string body, Gate* gate = nullptr) { return Reply{200, std::move(body), "", gate}; }
Reply unsignedFile(std::string body) { return Reply{200, std::move(body), "", nullptr, false}; }
Reply redirect(std::string location) { return Reply{302, "", std::move(location), nullptr, false}; }

// A file-sharing service on loopback answering GETs from a table, and for
// each file signed by the publisher, its signature at "<path>.sig" (unless
// the table names one); any other path gets httplib's 404.
class FileServer {
public:
    explicit FileServer(std::map<std::string, Reply> replies, std::string host = "127.0.0.1")
        : replies_(withSignatures(std::move(replies))),
          server_([this](httplib::Server& server) { addRoutes(server); }, std::move(host)) {}
    ~FileServer() {
        // Held responses go first: stopping the server waits for them.
        for (auto& [path, reply] : replies_) {
            if (reply.gate != nullptr) reply.gate->open();
        }
    }

    std::string url(const std::string& path) const { return server_.url(path); }

private:
    static std::map<std::string, Reply> withSignatures(std::map<std::string, Reply> replies) {
        std::map<std::string, Reply> signatures;
        for (const auto& [path, reply] : replies) {
            if (reply.signed_by_publisher && !replies.contains(path + ".sig"))
                signatures[path + ".sig"] = unsignedFile(publisherKey().sign(reply.body));
        }
        replies.merge(signatures);
        return replies;
    }

    void addRoutes(httplib::Server& server) const {
        for (const auto& [path, reply] : replies_) {
            server.Get(path, [&reply = reply](const httplib::Request&, httplib::Response& response) {
                if (reply.gate != nullptr) reply.gate->arrive();
                response.status = reply.status;
                if (!reply.location.empty()) response.set_header("Location", reply.location);
                response.set_content(reply.body, "application/octet-stream");
            });
        }
    }

    std::map<std::string, Reply> replies_;
    // Last, so that it stops before the table it answers from goes.
    test::RunningServer server_;
};

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(utf8FromPath(entry.path().filename()));
    std::ranges::sort(names);
    return names;
}

constexpr const char* kPath = "/download/zorvik-connect-launcher.exe";

// What an executable of this system is, and what the self-update says of
// one that isn't. The launcher to replace is a copy of /bin/true on Linux,
// the tests' child program on Windows; the published one is the child
// program built with a newer launcher version (test::publishedLauncher).
#ifdef _WIN32
const fs::path kOldLauncher = test::childProgram();
const std::string kTargetName = "zorvik-connect-launcher.exe";
const std::string kNotAnImage = "not a PE file";

// Another build without a version resource: the launcher's image with bytes
// appended, which the loader ignores.
std::string unversionedLauncherBytes() { return test::readFile(kOldLauncher) + std::string("\0a newer build", 14); }

// The version text that the published launcher's version resource gives,
// and the key that starts the resource (UTF-16).
const std::string kPublishedVersionRead = std::string(test::kPublishedVersion) + ".0";
const std::string kVersionMarker("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0", 30);

// Where the PE header starts: the DOS header's e_lfanew.
std::size_t peHeader(const std::string& image) {
    std::size_t at = 0;
    for (int i = 3; i >= 0; --i) at = at << 8 | static_cast<unsigned char>(image[0x3C + i]);
    return at;
}

// The image with its machine made 32-bit ARM (0x1c4), which no x64 build runs.
std::string forAnotherMachine(std::string image) {
    const std::size_t machine = peHeader(image) + 4;
    image[machine] = '\xc4';
    image[machine + 1] = '\x01';
    return image;
}

std::string anotherMachineError(const std::string&) {
    return "PE file for another machine (0x1c4, this one is 0x8664)";
}
#else
const fs::path kOldLauncher = "/bin/true";
const std::string kTargetName = "zorvik-connect-launcher";
const std::string kNotAnImage = "not an ELF file";

// Another executable, which carries no launcher version.
std::string unversionedLauncherBytes() { return test::readFile("/bin/false"); }

// The version text that the published launcher's ELF note gives, and the
// owner's name that starts the note.
const std::string kPublishedVersionRead = test::kPublishedVersion;
const std::string kVersionMarker("Zorvik\0", 7);

// e_machine of 32-bit ARM: an ELF machine that no 64-bit build runs.
constexpr char kArm32 = 40;

std::string forAnotherMachine(std::string image) {
    image[18] = kArm32;
    image[19] = 0;
    return image;
}

std::string anotherMachineError(const std::string& this_machines_elf) {
    // e_machine, little-endian, at offset 18 of the header.
    unsigned low = static_cast<unsigned char>(this_machines_elf[18]);
    unsigned high = static_cast<unsigned char>(this_machines_elf[19]);
    return "ELF file for another machine (40, this one is " + std::to_string(low | high << 8) + ")";
}
#endif

// The names the update uses beside the executable.
const std::string kNewName = "." + kTargetName + ".new";
const std::string kOldName = "." + kTargetName + ".old";

// `text` matched literally inside a regular expression.
std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Copies the launcher to replace to `path`, as an installation holds it.
void installOldLauncher(const fs::path& path) {
    fs::copy_file(kOldLauncher, path, fs::copy_options::overwrite_existing);
}

// The executable to replace is a copy of the old launcher in a folder of
// its own; the published launcher differs from it.
class SelfUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http::globalInit(); }

    void SetUp() override {
        fs::create_directories(app_dir);
        installOldLauncher(target);
        ASSERT_FALSE(old_bytes.empty());
        ASSERT_NE(old_bytes, new_bytes);
    }

    LauncherOptions options(const std::string& url, const std::string& key = publisherKey().publicPem()) const {
        LauncherOptions result;
        result.executable = target;
        result.launcher_download_url = url;
        result.launcher_public_key = key;
        result.launcher_version = test::kRunningVersion;
        return result;
    }

    // Starts the task as start-up does and waits for it as Exit does.
    void runSelfUpdate(const std::string& url, const std::string& key = publisherKey().publicPem()) {
        Launcher launcher({getDuradodDist()}, options(url, key));
        launcher.DoLauncherUpdate();
        launcher.waitForTasks();
    }

    // Which of the two launchers `path` holds, named so that a failure reads well.
    std::string contentOf(const fs::path& path) const {
        std::string bytes = test::readFile(path);
        if (bytes == old_bytes) return "old launcher";
        if (bytes == new_bytes) return "new launcher";
        return std::to_string(bytes.size()) + " other bytes";
    }

    // The task's last two records: its own error line, then the final line.
    void expectFailureLogged(const std::string& url, const std::string& error) const {
        std::vector<std::string> lines = log.lines();
        ASSERT_GE(lines.size(), 2u) << log.text();
        EXPECT_EQ(lines[lines.size() - 2], error) << log.text();
        EXPECT_EQ(lines.back(), "Failed to update launcher from " + url + " err " + error);
    }

    test::ScopedHome home;
    test::LogCapture log;
    fs::path app_dir = home.dir() / "app";
    fs::path target = app_dir / kTargetName;
    std::string old_bytes = test::readFile(kOldLauncher);
    std::string new_bytes = test::readFile(test::publishedLauncher());
};

TEST_F(SelfUpdate, IdenticalPublishedFileChangesNothing) {
    FileServer server({{kPath, file(old_bytes)}});
    auto before = fs::last_write_time(target);
    runSelfUpdate(server.url(kPath));

    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
    EXPECT_EQ(contentOf(target), "old launcher");
    EXPECT_EQ(fs::last_write_time(target), before);
    EXPECT_TRUE(entries(home.tmp()).empty());
    // The download went to a fresh "zorvik_duradod_launcher_<random>.exe" in
    // the temporary folder (TMPDIR, or TMP on Windows).
    std::regex checking("Checking md5 for launcher exe's " + literally(test::shown(target)) + " " +
                        literally(test::shown(home.tmp() / "zorvik_duradod_launcher_")) + "[a-z0-9]+\\.exe");
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u) << log.text();
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], checking)) << log.text();
    EXPECT_EQ(lines.back(), "Launcher is up to date");
}

TEST_F(SelfUpdate, DifferentPublishedFileReplacesTheExecutable) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& old)> leftover;
    };
    const Case cases[] = {
        {"no leftover", [](const fs::path&) {}},
        {"a stale .old file", [](const fs::path& old) { test::writeFile(old, "stale"); }},
        // A rename can't replace a folder, so this passes only when the
        // leftover is deleted before the executable is moved aside.
        {"an empty .old folder", [](const fs::path& old) { fs::create_directory(old); }},
    };
    FileServer server({{kPath, file(new_bytes)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installOldLauncher(target);
        c.leftover(app_dir / kOldName);

        runSelfUpdate(server.url(kPath));

        EXPECT_EQ(contentOf(target), "new launcher");
#ifndef _WIN32
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
#endif
        EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
        EXPECT_TRUE(entries(home.tmp()).empty());
        EXPECT_EQ(log.lines().back(), "New Launcher hash differs") << log.text();
    }
}

// A link planted at the .new name (in a folder others can write) must not
// lead the download's bytes anywhere, nor become the launcher.
TEST_F(SelfUpdate, ALinkPlantedAtTheNewNameIsNeverWrittenThrough) {
    const fs::path victim = home.dir() / "victim";
    test::writeFile(victim, "someone else's file");
    std::error_code linked;
    fs::create_symlink(victim, app_dir / kNewName, linked);
    if (linked) GTEST_SKIP() << "no symbolic link here: " << linked.message();
    FileServer server({{kPath, file(new_bytes)}});

    runSelfUpdate(server.url(kPath));

    EXPECT_EQ(test::readFile(victim), "someone else's file");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(contentOf(target), "new launcher");
    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
}

TEST_F(SelfUpdate, FailuresLeaveTheExecutableInPlace) {
    std::string other_machine = forAnotherMachine(new_bytes);
    FileServer server({
        {kPath, file(new_bytes)},
        {"/error-page", file("<html><body>Quota exceeded</body></html>")},
        {"/other-machine", file(other_machine)},
    });
    struct Case {
        const char* name;
        std::string url;
        std::function<void()> prepare;
        std::string error;
        std::vector<std::string> beside;  // The folder's entries afterwards.
    };
    const fs::path fresh = app_dir / kNewName;
    const fs::path old = app_dir / kOldName;
    const std::vector<std::string> untouched{kTargetName};
    const Case cases[] = {
        {"missing file", server.url("/missing"), [] {}, "bad status: 404 Not Found", untouched},
        {"error page served with 200", server.url("/error-page"), [] {}, "downloaded launcher refused: " + kNotAnImage,
         untouched},
        {"executable of another machine", server.url("/other-machine"), [] {},
         "downloaded launcher refused: " + anotherMachineError(new_bytes), untouched},
        {".new can't be written",
         server.url(kPath),
         [&] { fs::create_directories(fresh / "inside"); },
         "open " + test::shown(fresh) + ": " + test::alreadyExistsText(),
         {kNewName, kTargetName}},
#ifdef _WIN32
        // Only Windows moves the running executable aside; elsewhere one
        // rename replaces it.
        {"executable can't be moved aside",
         server.url(kPath),
         [&] { fs::create_directories(old / "inside"); },
         "rename " + test::shown(target) + " " + test::shown(old) + ": " + test::isAFolderText(),
         {kNewName, kOldName, kTargetName}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fresh);
        fs::remove_all(old);
        c.prepare();

        runSelfUpdate(c.url);

        EXPECT_EQ(contentOf(target), "old launcher");
        EXPECT_EQ(entries(app_dir), c.beside);
        EXPECT_TRUE(entries(home.tmp()).empty());
        expectFailureLogged(c.url, c.error);
    }
}

TEST_F(SelfUpdate, DownloadsOverPlainHttpOnlyFromLoopback) {
    // 127.0.0.2 is this machine too, but not a loopback name the client trusts
    // with plain http: were the rule missing, these downloads would succeed.
    FileServer elsewhere({{kPath, file(new_bytes)}}, "127.0.0.2");
    FileServer loopback({{"/moved", redirect(elsewhere.url(kPath))}});
    struct Case {
        const char* name;
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"plain http elsewhere", elsewhere.url(kPath),
         "refused " + elsewhere.url(kPath) +
             ": only https is allowed, or plain http to this computer's loopback address"},
        {"redirect from loopback to plain http elsewhere", loopback.url("/moved"),
         "refused a redirect to " + elsewhere.url(kPath) +
             ": only https is allowed, or plain http to this computer's loopback address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runSelfUpdate(c.url);

        EXPECT_EQ(contentOf(target), "old launcher");
        expectFailureLogged(c.url, c.error);
        EXPECT_THAT(log.text(), Not(HasSubstr("Checking md5")));
    }
}

TEST_F(SelfUpdate, WithAKeyOnlyASignedLauncherReplacesTheExecutable) {
    SigningKey key;
    SigningKey stranger;
    struct Case {
        const char* name;
        std::string public_key;
        std::optional<std::string> signature_file;
        std::string error;  // Empty: replaced.
    };
    const Case cases[] = {
        {"raw signature, base64 key", key.rawPublicBase64(), key.sign(new_bytes), ""},
        {"base64 signature, PEM key", key.publicPem(), base64(key.sign(new_bytes)) + "\n", ""},
        {"signature of other bytes", key.publicPem(), key.sign(old_bytes), "launcher signature does not verify"},
        {"signature by another key", key.publicPem(), stranger.sign(new_bytes), "launcher signature does not verify"},
        {"no signature published", key.publicPem(), std::nullopt,
         "failed to download the launcher signature: bad status: 404 Not Found"},
        {"garbage signature", key.publicPem(), "not a signature",
         "launcher signature is neither 64 bytes nor base64 of them"},
        {"key that is no key", "bm90IGEga2V5", key.sign(new_bytes),
         "invalid launcher public key: neither PEM nor base64 of 32 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installOldLauncher(target);
        std::map<std::string, Reply> replies{{kPath, unsignedFile(new_bytes)}};
        if (c.signature_file) replies[std::string(kPath) + ".sig"] = unsignedFile(*c.signature_file);
        FileServer server(std::move(replies));

        runSelfUpdate(server.url(kPath), c.public_key);

        if (c.error.empty()) {
            EXPECT_EQ(contentOf(target), "new launcher");
            EXPECT_EQ(log.lines().back(), "New Launcher hash differs") << log.text();
        } else {
            EXPECT_EQ(contentOf(target), "old launcher");
            expectFailureLogged(server.url(kPath), c.error);
        }
        EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
        EXPECT_TRUE(entries(home.tmp()).empty());
    }
}

// A signed launcher replaces this one only when the version it carries is
// newer: whoever controls the download host can't serve an older signed
// build, with its known faults, again.
TEST_F(SelfUpdate, OnlyANewerVersionReplacesTheExecutable) {
    const std::string refused_as_old =
        "downloaded launcher refused: version " + kPublishedVersionRead + " is not newer than this launcher's ";
    struct Case {
        const char* name;
        std::string running_version;
        std::string published;
        std::string error;  // Empty: replaced.
    };
    const Case cases[] = {
        {"published newer", test::kRunningVersion, new_bytes, ""},
        {"same version", test::kPublishedVersion, new_bytes, refused_as_old + test::kPublishedVersion},
        {"same version, four numbers", test::kPublishedVersion + std::string(".0"), new_bytes,
         refused_as_old + test::kPublishedVersion + ".0"},
        {"published older", "99.0.0", new_bytes, refused_as_old + "99.0.0"},
        {"running version unknown", "", new_bytes, refused_as_old},
        {"no version in the file", test::kRunningVersion, unversionedLauncherBytes(),
         "downloaded launcher refused: no launcher version in the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installOldLauncher(target);
        FileServer server({{kPath, file(c.published)}});
        LauncherOptions o = options(server.url(kPath));
        o.launcher_version = c.running_version;
        Launcher launcher({getDuradodDist()}, o);
        launcher.DoLauncherUpdate();
        launcher.waitForTasks();

        if (c.error.empty()) {
            EXPECT_EQ(test::readFile(target), c.published);
            EXPECT_EQ(log.lines().back(), "New Launcher hash differs") << log.text();
        } else {
            EXPECT_EQ(contentOf(target), "old launcher");
            expectFailureLogged(server.url(kPath), c.error);
        }
        EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
        EXPECT_TRUE(entries(home.tmp()).empty());
    }
}

// The launcher's folder and the user's temporary folder named with letters
// outside ASCII (and, on Windows, outside the system's code page).
TEST_F(SelfUpdate, ReplacesTheExecutableInFoldersNamedOutsideAscii) {
    test::ScopedHome user("zorvik-test-Zoë 山田-");
    const fs::path folder = user.dir().path() / pathFromUtf8("Programme Zoë 山田");
    const fs::path executable = folder / kTargetName;
    fs::create_directories(folder);
    installOldLauncher(executable);
    FileServer server({{kPath, file(new_bytes)}});
    LauncherOptions o = options(server.url(kPath));
    o.executable = executable;
    Launcher launcher({getDuradodDist()}, o);
    launcher.DoLauncherUpdate();
    launcher.waitForTasks();

    EXPECT_EQ(contentOf(executable), "new launcher");
    EXPECT_EQ(entries(folder), std::vector<std::string>{kTargetName});
    EXPECT_TRUE(entries(user.tmp()).empty());
    std::regex checking("Checking md5 for launcher exe's " + literally(test::shown(executable)) + " " +
                        literally(test::shown(user.tmp() / "zorvik_duradod_launcher_")) + "[a-z0-9]+\\.exe");
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& line) {
        return std::regex_match(line, checking);
    })) << log.text();
}

#ifdef _WIN32
// The launcher replaces itself while it runs. Windows refuses to delete the
// image of a running program, so the moved-aside launcher stays, hidden by
// its leading dot, until a later update removes it. (On Linux the stand-in
// launcher is /bin/true, which can't stay running; the native self-update
// test replaces a running launcher there.)
TEST_F(SelfUpdate, RunningExecutableIsReplaced) {
    // A launcher that stays running while the update replaces it.
#ifdef _WIN32
    const std::vector<std::string> stay = {"sleep 30"};
#else
    fs::copy_file("/bin/sleep", target, fs::copy_options::overwrite_existing);
    const std::vector<std::string> stay = {"30"};
#endif
    const std::string running_bytes = test::readFile(target);
    Result<platform::Process> running = platform::spawn(target, stay, platform::Detach::no, home.dir() / "running.log");
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_FALSE(platform::hasEnded(*running));
    // The system has the image open once the process runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    FileServer server({{kPath, file(new_bytes)}});
    runSelfUpdate(server.url(kPath));

    EXPECT_EQ(contentOf(target), "new launcher");
#ifdef _WIN32
    EXPECT_EQ(entries(app_dir), (std::vector<std::string>{kOldName, kTargetName}));
    EXPECT_EQ(test::readFile(app_dir / kOldName), running_bytes);
#else
    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
#endif
    EXPECT_EQ(log.lines().back(), "New Launcher hash differs") << log.text();
    EXPECT_FALSE(platform::hasEnded(*running));
    test::killProcess(*running);
    EXPECT_TRUE(test::waitForExit(*running, std::chrono::seconds(10)).has_value());
}
#endif

TEST_F(SelfUpdate, WithoutAnAddressNothingRuns) {
    Launcher launcher({getDuradodDist()}, options(""));
    launcher.DoLauncherUpdate();
    launcher.waitForTasks();
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(contentOf(target), "old launcher");
}

// Without a key nothing could tell the publisher's launcher from anyone
// else's, so nothing is fetched at all, and the log says why.
TEST_F(SelfUpdate, WithoutAKeyNothingIsDownloaded) {
    FileServer server({{kPath, file(new_bytes)}});
    runSelfUpdate(server.url(kPath), "");

    EXPECT_EQ(contentOf(target), "old launcher");
    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
    EXPECT_TRUE(entries(home.tmp()).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Launcher self-update is off: this build has no public key to "
                                                    "check a published launcher with"});
}

// The package's build (ZORVIK_SELF_UPDATE=OFF) fetches nothing, even with an
// address, a key and a folder it could write: apt owns the file.
TEST_F(SelfUpdate, ABuildThePackageManagerUpdatesDownloadsNothing) {
    FileServer server({{kPath, file(new_bytes)}});
    LauncherOptions package_build = options(server.url(kPath));
    package_build.self_update = false;
    Launcher launcher({getDuradodDist()}, package_build);
    launcher.DoLauncherUpdate();
    launcher.waitForTasks();

    EXPECT_EQ(contentOf(target), "old launcher");
    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
    EXPECT_TRUE(entries(home.tmp()).empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Launcher self-update is off: the package manager updates this build"});
}

// The downloads of a launcher killed during its self-update go at the next
// start; files of other names stay.
TEST_F(SelfUpdate, DownloadsThatAKillLeftBehindAreRemoved) {
    const fs::path leftover = home.tmp() / "zorvik_duradod_launcher_k1ll3d.exe";
    test::writeFile(leftover, "half a launcher");
    test::writeFile(home.tmp() / "zorvik_duradod_launcher_notes.txt", "someone's notes");
    test::writeFile(home.tmp() / "other.exe", "another program's");
    FileServer server({{kPath, file(old_bytes)}});
    runSelfUpdate(server.url(kPath));

    EXPECT_EQ(entries(home.tmp()), (std::vector<std::string>{"other.exe", "zorvik_duradod_launcher_notes.txt"}));
    EXPECT_EQ(log.lines().front(), "Removed a launcher download left behind: " + test::shown(leftover)) << log.text();
    EXPECT_EQ(log.lines().back(), "Launcher is up to date");
}

// An answer larger than any launcher is refused as it arrives: announced,
// at its head, so that nothing of it reaches the temporary folder.
TEST_F(SelfUpdate, AnAnswerLargerThanAnyLauncherIsRefusedBeforeItFillsTheDisk) {
    constexpr std::size_t kSevenHundredMiB = std::size_t{700} << 20;
    std::atomic<std::size_t> sent = 0;
    test::RunningServer server([&](httplib::Server& s) {
        s.Get(kPath, [&](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(kSevenHundredMiB, "application/octet-stream",
                                          [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                              static const std::string block(64 << 10, '\0');
                                              const std::size_t count = std::min(length, block.size());
                                              sent += count;
                                              return sink.write(block.data(), count);
                                          });
        });
    });
    runSelfUpdate(server.url(kPath));

    EXPECT_EQ(contentOf(target), "old launcher");
    EXPECT_TRUE(entries(home.tmp()).empty());
    expectFailureLogged(server.url(kPath), "answer larger than 536870912 bytes");
    EXPECT_LT(sent.load(), kSevenHundredMiB);
}

#ifdef __linux__
// A launcher in a folder the user can't write (installed by the package
// manager) is left to the package manager: nothing is downloaded.
TEST_F(SelfUpdate, AnExecutableInAFolderTheUserCantWriteIsNotUpdated) {
    FileServer server({{kPath, file(new_bytes)}});
    // Immutable even for root, which the tests may run as.
    int fd = ::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here";
    int locked = flags | FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &locked) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user can't make a folder immutable";
    }
    runSelfUpdate(server.url(kPath));
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);

    EXPECT_EQ(contentOf(target), "old launcher");
    EXPECT_TRUE(entries(home.tmp()).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Launcher folder " + app_dir.string() +
                                                    " is not writable; its updates come from the package manager"});
}
#endif

// Closing the window while the launcher's download crawls stops it at once:
// the process waits for no download, and the executable stays as it was.
TEST_F(SelfUpdate, ClosingTheWindowStopsTheDownloadAndWaitsForNothingElse) {
    Gate gate;
    FileServer server({{kPath, file(new_bytes, &gate)}});
    Launcher launcher({getDuradodDist()}, options(server.url(kPath)));
    launcher.DoLauncherUpdate();
    gate.waitArrived();

    launcher.stopLauncherUpdate();
    std::future<void> waited = std::async(std::launch::async, [&] { launcher.waitForTasks(); });
    const bool ended = waited.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    gate.open();
    waited.wait();
    EXPECT_TRUE(ended) << "the task still waited for its download";
    EXPECT_EQ(contentOf(target), "old launcher");
    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
    EXPECT_TRUE(entries(home.tmp()).empty());
    EXPECT_THAT(log.text(), HasSubstr("Failed to update launcher from " + server.url(kPath)));
}

TEST_F(SelfUpdate, ExitWaitsForTheTaskUnderWay) {
#ifdef _WIN32
    GTEST_SKIP() << "GoogleTest runs a death test on Windows in a new process with a fixture (and folders) of its "
                    "own, whose files this process can't check";
#endif
    // Exit ends the process, so it runs in a child; the server lives there too,
    // holding the download back until Exit has been called.
    EXPECT_EXIT(
        {
            Gate gate;
            FileServer server({{kPath, file(new_bytes, &gate)}});
            Launcher launcher({getDuradodDist()}, options(server.url(kPath)));
            launcher.DoLauncherUpdate();
            gate.waitArrived();
            std::thread([&gate] { gate.open(); }).detach();
            launcher.Exit();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contentOf(target), "new launcher");
    EXPECT_EQ(entries(app_dir), std::vector<std::string>{kTargetName});
    EXPECT_TRUE(entries(home.tmp()).empty());
}

TEST(ExecutableVersion, ReadsTheVersionABuildCarries) {
    const std::string published = test::readFile(test::publishedLauncher());
    Result<std::string> version = platform::executableVersion(published);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, kPublishedVersionRead);

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"an executable without a version", unversionedLauncherBytes(), "no launcher version in the file"},
        {"cut inside its version", published.substr(0, published.find(kVersionMarker) + kVersionMarker.size()),
         "no launcher version in the file"},
        {"no executable", "not an executable", kNotAnImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> read = platform::executableVersion(c.bytes);
        ASSERT_FALSE(read) << *read;
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(CheckExecutableImage, AcceptsOnlyThisMachinesExecutables) {
    std::string image = test::readFile(kOldLauncher);
    ASSERT_GE(image.size(), 64u);
    auto patched = [&](std::size_t at, char value) {
        std::string bytes = image;
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // Empty: accepted.
    };
#ifdef _WIN32
    // The file header's characteristics, with some flags set or cleared, and
    // the refusal that names them.
    const std::size_t pe = peHeader(image);
    const std::size_t flags_at = pe + 4 + 18;
    auto withFlags = [&](unsigned set, unsigned clear) {
        unsigned value = static_cast<unsigned char>(image[flags_at]) |
                         static_cast<unsigned>(static_cast<unsigned char>(image[flags_at + 1])) << 8;
        value = (value | set) & ~clear;
        std::string bytes = image;
        bytes[flags_at] = static_cast<char>(value & 0xff);
        bytes[flags_at + 1] = static_cast<char>(value >> 8);
        return Case{"", bytes, fmt::format("not an executable PE image (characteristics 0x{:04x})", value)};
    };
    const Case dll = withFlags(0x2000, 0);
    const Case object = withFlags(0, 0x0002);
    const Case cases[] = {
        {"this machine's executable", image, ""},
        {"empty", "", "not a PE file"},
        {"header cut short", image.substr(0, 63), "not a PE file"},
        {"no MZ", patched(0, 'X'), "not a PE file"},
        {"no PE signature", patched(pe, 'X'), "not a PE file"},
        {"header beyond the end", patched(0x3F, '\x7f'), "not a PE file"},
        {"32-bit (PE32) image", patched(pe + 25, '\x01'), "not a 64-bit (PE32+) image"},
        {"another machine", forAnotherMachine(image), anotherMachineError(image)},
        {"DLL", dll.bytes, dll.error},
        {"not marked executable", object.bytes, object.error},
    };
#else
    const Case cases[] = {
        {"this machine's executable", image, ""},
        {"empty", "", "not an ELF file"},
        {"header cut short", image.substr(0, 63), "not an ELF file"},
        {"32-bit", patched(4, 1), "not a 64-bit little-endian ELF file"},
        {"big-endian", patched(5, 2), "not a 64-bit little-endian ELF file"},
        {"relocatable object", patched(16, 1), "not an executable ELF file (type 1)"},
        {"another machine", patched(18, kArm32), anotherMachineError(image)},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status = platform::checkExecutableImage(c.bytes);
        if (c.error.empty())
            EXPECT_TRUE(status) << status.error().text();
        else
            EXPECT_EQ(status, fail(c.error));
    }
}

}  // namespace
}  // namespace zorvik
