#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "launcher/launcher.h"
#include "launcher/startup.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/page_recorder.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

TEST(LauncherState, GetStateRightAfterShellInit) {
    test::ScopedHome home;
    test::LogCapture capture;
    shell::Runtime runtime;
    Launcher launcher({getDuradodDist()});
    launcher.bind(runtime);
    ASSERT_TRUE(launcher.ShellInit(&runtime));

    EXPECT_EQ(launcher.GetState(), (shell::Json{{"launcherUpdateProgress", 0},
                                                {"launcherUpdateMessage", ""},
                                                {"launcherState", "STATE_LOGIN"},
                                                {"launcherError", ""},
                                                {"launcherSignIn", shell::Json::object()},
                                                {"launcherUpdateDownload", shell::Json::object()}}));
    for (const char* name : {"launcherState", "launcherUpdateProgress", "launcherUpdateMessage", "launcherError",
                             "launcherSignIn", "launcherUpdateDownload"})
        EXPECT_NE(runtime.store(name), nullptr) << name;
    EXPECT_EQ(capture.lines().front(), "Launcher initialized");

    // Through the page's path too: the reply carries the same object.
    test::PageRecorder page;
    runtime.attach(&page);
    runtime.receive(R"({"type":"call","id":1,"name":"Launcher.GetState","args":[]})");
    EXPECT_EQ(page.reply(1)["value"]["launcherState"], "STATE_LOGIN");
    runtime.attach(nullptr);
}

TEST(LauncherState, EverySetOfTheStateIsLoggedEvenTheSameValue) {
    test::ScopedHome home;
    test::LogCapture capture;
    shell::Runtime runtime;
    Launcher launcher({getDuradodDist()});
    ASSERT_TRUE(launcher.ShellInit(&runtime));

    launcher.Logout();
    launcher.Logout();
    ASSERT_TRUE(runtime.store("launcherState")->set("STATE_UPDATING"));
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(capture.waitFor([&](const std::string& text) {
        return count(text, "State changed: STATE_LOGIN\n") == 2 && count(text, "State changed: STATE_UPDATING\n") == 1;
    })) << capture.text();
    EXPECT_EQ(launcher.account(), nullptr);
}

TEST(LauncherState, PageCallOfLoginWithoutArgumentNeverSignsIn) {
    test::ScopedHome home;
    shell::Runtime runtime;
    Launcher launcher({getDuradodDist()});
    launcher.bind(runtime);
    test::PageRecorder page;
    runtime.attach(&page);
    runtime.receive(R"({"type":"call","id":3,"name":"Launcher.Login","args":[]})");
    EXPECT_EQ(page.reply(3)["error"], "Launcher.Login: expected 1 argument(s), got 0");
    runtime.receive(R"({"type":"call","id":4,"name":"Launcher.StartDuradod","args":[]})");
    EXPECT_EQ(page.reply(4)["value"], nullptr);
    EXPECT_EQ(launcher.account(), nullptr);
    runtime.attach(nullptr);
}

// An exception that escapes a thread is logged with its text and ends the
// process with status 1, not with std::terminate's silent abort.
TEST(LauncherStartup, AnEscapedExceptionIsLoggedAndEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log::redirect(stderr, nullptr);
            endOnUnhandledExceptions();
            std::thread([] { throw std::runtime_error("the disk caught fire"); }).join();
        },
        ::testing::ExitedWithCode(1), "unhandled exception: the disk caught fire");
}

// The launcher's log lives in the user's data folder, also when its name
// holds letters outside ASCII (and, on Windows, outside the code page).
TEST(LauncherLog, OpensInTheUserDataFolder) {
    for (const char* home_name : {"zorvik-test-", "zorvik-test-Zoë 山田-"}) {
        SCOPED_TRACE(home_name);
        test::ScopedHome home(home_name);
        const std::filesystem::path path =
            home.dataHome() / "zab" / "zorvik-connect" / "log" / "zorvik_duradod_launcher.log";
        EXPECT_EQ(GetLauncherLogFilePath(), path);
        ASSERT_TRUE(openLauncherLog());
        logf("started in %s", home.dir().path());
        log::flush();
        EXPECT_EQ(test::messageOf(test::readFile(path)), "started in " + utf8FromPath(home.dir().path()) + "\n");
        log::redirect(stdout, nullptr);
    }
}

#ifndef _WIN32
unsigned modeOf(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::mask);
}

// The shell command line that runs `command` as the unprivileged user
// "nobody", in no group of ours.
std::string asAnotherUser(const std::string& command) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
}
#endif

// The log names servers, users and download addresses: another user on the
// machine can read neither it nor its folder, also when an earlier version
// left both open to everyone.
TEST(LauncherLog, IsItsOwnersAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "the user's LocalAppData, where the log lives, is that user's alone";
#else
    namespace fs = std::filesystem;
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "a log that an earlier version left open" : "a new log");
        test::ScopedHome home;
        const fs::path path = GetLauncherLogFilePath();
        const fs::path folder = path.parent_path();
        // Every folder above the log is open to everyone, as a home may be:
        // only the log's own modes keep another user out.
        fs::create_directories(folder.parent_path());
        for (fs::path above = folder.parent_path(); above != home.dir().path().parent_path();
             above = above.parent_path())
            fs::permissions(above, static_cast<fs::perms>(0755));
        if (left_open) {
            fs::create_directory(folder);
            test::writeFile(path, "earlier run\n");
            fs::permissions(folder, static_cast<fs::perms>(0755));
            fs::permissions(path, static_cast<fs::perms>(0644));
        }
        ASSERT_TRUE(openLauncherLog());
        logf("signed in as ann at https://tracking.example");
        log::flush();
        log::redirect(stdout, nullptr);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(test::readFile(path).starts_with("earlier run\n"), left_open);

        if (::geteuid() != 0) continue;
        // The other user does read a file left open beside the folder: the
        // command itself works.
        const fs::path beside = folder.parent_path() / "open.txt";
        test::writeFile(beside, "open to all");
        fs::permissions(beside, static_cast<fs::perms>(0644));
        EXPECT_EQ(test::commandOutput(asAnotherUser("cat '" + beside.string() + "'")), "open to all");
        EXPECT_EQ(test::commandOutput(asAnotherUser("cat '" + path.string() + "' 2>/dev/null")), std::nullopt);
        EXPECT_EQ(test::commandOutput(asAnotherUser("ls '" + folder.string() + "' 2>/dev/null")), std::nullopt);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "the modes were checked; reading as another user needs the superuser, to change uid";
#endif
}

}  // namespace
}  // namespace zorvik
