// The launch workflow end to end: a fake tracking server, a fake distribution
// service, real archives and a real started process.

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "core/text.h"
#include "launcher/launcher.h"
#include "support/fake_dist_service.h"
#include "support/fake_tracking_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/page_recorder.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/zip_writer.h"

namespace zorvik {
namespace {

using test::FakeDistService;
using test::FakeTrackingServer;
using ::testing::Contains;

// The managed application's files: on Linux a shell script; on Windows the
// tests' child program as zorvik_duradod.exe, with the script it follows
// beside it.
test::ZipEntries application(const char* shell_script, const char* child_script) {
#ifdef _WIN32
    (void)shell_script;
    return {{"zorvik_duradod.exe", test::readFile(test::childProgram())}, {"child-script.txt", child_script}};
#else
    (void)child_script;
    return {{"zorvik_duradod", shell_script}};
#endif
}

// A managed application that writes its pid beside itself and stays running.
test::ZipEntries staysRunning() {
    return application("#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n", "pid\nsleep 60\n");
}

// One that ends at once after saying why.
test::ZipEntries endsAtOnce() {
    return application("#!/bin/sh\necho 'no display here'\nexit 3\n", "print no display here\nexit 3\n");
}

// One launch's world: a home of its own, the fake services, the page and the
// launcher. The test drives each step itself: "launched" would end the test
// process.
class Scenario {
public:
    // `home_name` names the user's folder (UTF-8).
    explicit Scenario(std::string_view home_name = "zorvik-test-") : home(home_name) {
        runtime.attach(&page);
        tracking.answerApi("ann", "key-1", {200, "OK", R"([{"config":{"api_url":")" + dist.apiUrl() + R"("}}])"});
    }

    ~Scenario() {
        runtime.attach(nullptr);
        std::string pid = test::readFile(appDir() / "pid");
        if (!pid.empty()) test::killProcess(std::stoi(pid));
    }

    // The launcher, made on first use with the account given so far.
    Launcher& launcher() {
        if (!launcher_) {
            LauncherOptions o;
            o.launch_wait = std::chrono::milliseconds(1500);
            o.application_output = home.dir() / "app-output.log";
            o.workflow = Workflow::driven_by_caller;
            o.account = account_;
            launcher_ = std::make_unique<Launcher>(std::vector{getDuradodDist()}, o);
            EXPECT_TRUE(launcher_->ShellInit(&runtime));
        }
        return *launcher_;
    }

    std::filesystem::path appDir() const { return pathFromUtf8(getDuradodDist()->AppDir); }

    void signIn(const std::string& key = "key-1") {
        account_ = std::make_shared<const Credentials>(Credentials{key, "ann", tracking.url()});
    }

    shell::Json errorShown() const { return runtime.store("launcherError")->get(); }

    void publish(const std::string& version, const test::ZipEntries& entries) {
        std::filesystem::path archive = home.dir() / ("published-" + version + ".zip");
        test::writeZip(archive, entries);
        dist.publish("zorvik_duradod", version, archive);
    }

    // The state and error values the page received, in order (the initial
    // values came with the answer to GetState, not as messages).
    std::vector<std::string> pageSaw(const std::string& store) const {
        std::vector<std::string> values;
        for (const shell::Json& m : page.messages())
            if (m["type"] == "store" && m["name"] == store) values.push_back(m["value"].get<std::string>());
        return values;
    }

    bool launchedEmitted() const {
        for (const shell::Json& m : page.messages())
            if (m["type"] == "event" && m["name"] == "launched") return true;
        return false;
    }

    test::ScopedHome home;
    test::LogCapture capture;
    FakeTrackingServer tracking;
    FakeDistService dist;
    test::PageRecorder page;
    shell::Runtime runtime;

private:
    std::shared_ptr<const Credentials> account_;
    std::unique_ptr<Launcher> launcher_;
};

// The page shows why, and the run ends before anything is asked of the
// distribution service.
TEST(LaunchWorkflow, AccountThatFailsTheCheckStopsTheRunBeforeAnyUpdate) {
    struct Case {
        const char* name;
        std::optional<std::string> key;  // none: signed out
        Error error;
        std::string shown;
    };
    const Case cases[] = {
        {"signed out", std::nullopt, Error("invalid credentials: no credentials"),
         "Credentials is invalid! no credentials"},
        {"key the server refuses", "stale",
         Error(ErrorKind::refused, "invalid credentials: bad status: 401 Unauthorized"),
         "Credentials is invalid! bad status: 401 Unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        if (c.key) s.signIn(*c.key);
        Status status = s.launcher().Run();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(s.pageSaw("launcherState"), std::vector<std::string>{"STATE_LOGIN_FAILED"});
        EXPECT_EQ(s.pageSaw("launcherError"), std::vector<std::string>{c.shown});
        EXPECT_EQ(s.errorShown(), c.shown);
        EXPECT_TRUE(s.dist.requests().empty());
        EXPECT_THAT(s.capture.lines(), Contains("Launcher run failed with: " + c.error.text()));
    }
}

TEST(LaunchWorkflow, FailedUpdateStartsNothing) {
    Scenario s;
    s.signIn();
    s.dist.answer("get_dist_info", {500, "{}"});
    Status status = s.launcher().Run();
    ASSERT_FALSE(status);
    const std::string reason = "failed to get current zorvik_duradod dist info: bad status: 500 Internal Server Error";
    EXPECT_EQ(status.error(), Error(ErrorKind::refused, "update failed: " + reason));
    EXPECT_EQ(s.pageSaw("launcherState"), (std::vector<std::string>{"STATE_UPDATING", "STATE_UPDATE_FAILED"}));
    EXPECT_EQ(s.errorShown(), "Failed to update connect! " + reason);
    EXPECT_FALSE(std::filesystem::exists(s.appDir() / test::executableName("zorvik_duradod")));
    // The tracking server pointed the update at this service.
    EXPECT_FALSE(s.dist.requestsTo("/get_dist_info").empty());
}

// An installation whose application is not running when the wait is over
// fails the launch, with what the application said when it said anything.
TEST(LaunchWorkflow, PublishedFilesWithoutARunningApplicationFailTheLaunch) {
    struct Case {
        const char* name;
        test::ZipEntries published;
        std::string error;
    };
    std::vector<Case> cases = {
        {"application that ends within the wait", endsAtOnce(), "Failed to run zorvik connect!\nno display here\n"},
        {"archive without the executable", {{"readme.txt", "no program here"}}, "Failed to run zorvik connect!"},
    };
#ifdef _WIN32
    // Output in the system's ANSI code page (Windows-1252 in the test's
    // prefix) reaches the page as UTF-8.
    if (GetACP() == 1252)
        cases.push_back(Case{"application that speaks its code page",
                             application("", "print Zugriff f\xFCr x\nexit 3\n"),
                             "Failed to run zorvik connect!\nZugriff f\xC3\xBCr x\n"});
#else
    // Output that is not UTF-8 reaches the page with replacement characters.
    cases.push_back(Case{"application that speaks another encoding",
                         application("#!/bin/sh\nprintf 'Zugriff f\\374r x\\n'\nexit 3\n", ""),
                         "Failed to run zorvik connect!\nZugriff f\xEF\xBF\xBDr x\n"});
#endif
#ifndef _WIN32
    cases.push_back(
        // Only the end of a long output is kept (4 KiB, less the margin read
        // for a key cut by the read), and the account's key never reaches the
        // page or the log.
        Case{"application that prints much and its key",
             {{"zorvik_duradod",
               "#!/bin/sh\nhead -c 20000 /dev/zero | tr '\\0' x\necho\necho 'key: key-1 again key-1'\nexit 3\n"}},
             "Failed to run zorvik connect!\n" + std::string(4072, 'x') + "\nkey: *** again ***\n"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.signIn();
        s.publish("1.0.0", c.published);
        Status status = s.launcher().Run();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_EQ(s.pageSaw("launcherState"),
                  (std::vector<std::string>{"STATE_UPDATING", "STATE_LAUNCHING", "STATE_LAUNCH_FAILED"}));
        EXPECT_EQ(s.errorShown(), c.error);
        EXPECT_FALSE(s.launchedEmitted());
    }
}

// Also in a user folder whose name holds letters outside ASCII (and, on
// Windows, outside the system's code page): the installation, the started
// program and its output file all live below it.
TEST(LaunchWorkflow, RunningApplicationIsLaunchedAndTheLogTellsTheSteps) {
    for (const char* home_name : {"zorvik-test-", "zorvik-test-Zoë 山田-"}) {
        SCOPED_TRACE(home_name);
        Scenario s(home_name);
        s.signIn();
        test::ZipEntries files = staysRunning();
        files.insert(files.end(), {{"data/", ""}, {"data/version.txt", "1.0.0"}});
        s.publish("1.0.0", files);
        ASSERT_TRUE(s.launcher().Run());
        EXPECT_EQ(s.pageSaw("launcherState"), (std::vector<std::string>{"STATE_UPDATING", "STATE_LAUNCHING"}));
        EXPECT_TRUE(test::eventually([&] { return s.launchedEmitted(); }, std::chrono::seconds(5)));
        EXPECT_EQ(s.errorShown(), "");
        EXPECT_EQ(test::readFile(s.appDir() / ".version"), "1.0.0");
        // The application itself ran: it wrote its pid beside itself.
        EXPECT_TRUE(
            test::eventually([&] { return !test::readFile(s.appDir() / "pid").empty(); }, std::chrono::seconds(10)));

        std::vector<std::string> steps;
        for (const std::string& line : s.capture.lines()) {
            if (line.ends_with("..")) steps.push_back(line);
        }
        EXPECT_EQ(steps,
                  (std::vector<std::string>{"Checking credentials..", "Updating connect..", "Launching connect..",
                                            "Waiting for connect..", "Checking connect process.."}));
        // The progress reached the page: the message store was set before each percentage.
        std::vector<std::string> kinds;
        for (const shell::Json& m : s.page.messages())
            if (m["type"] == "store" && m["name"] != "launcherState") kinds.push_back(m["name"]);
        ASSERT_FALSE(kinds.empty());
        for (std::size_t i = 0; i + 1 < kinds.size(); i += 2) {
            EXPECT_EQ(kinds[i], "launcherUpdateMessage");
            EXPECT_EQ(kinds[i + 1], "launcherUpdateProgress");
        }
    }
}

TEST(LaunchWorkflow, SecondRunWhileOneRunsIsRefused) {
    Scenario s;
    s.signIn();
    s.publish("1.0.0", staysRunning());
    std::future<Status> first = std::async(std::launch::async, [&] { return s.launcher().Run(); });
    ASSERT_TRUE(test::eventually([&] { return !s.pageSaw("launcherState").empty(); }, std::chrono::seconds(10)));
    Status second = s.launcher().Run();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "launch already in progress");
    EXPECT_TRUE(first.get());
    EXPECT_THAT(s.capture.lines(), Contains("Launcher run failed with: launch already in progress"));
}

// The window closes while the tracking server has not answered: the update
// ends at once, cancelled, instead of keeping the closing process waiting
// for the server's answer or the stall time-out.
TEST(LaunchWorkflow, ClosingTheWindowCancelsAnUpdateWaitingForTheTrackingServer) {
    Scenario s;
    s.signIn();
    FakeTrackingServer::Answer hang;
    hang.stall = true;
    s.tracking.answerApi("ann", "key-1", hang);
    Launcher& launcher = s.launcher();
    std::future<Status> update = std::async(std::launch::async, [&] { return launcher.Update(); });
    ASSERT_TRUE(test::eventually([&] { return !s.tracking.requests().empty(); }));

    std::future<void> closed = std::async(std::launch::async, [&] { launcher.finishUpdates(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(update.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Status status = update.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::cancelled) << status.error().text();
    EXPECT_TRUE(s.dist.requests().empty());

    // An update asked for after the close starts nothing.
    Status after = launcher.Update();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(s.tracking.requests().size(), 1u);
}

TEST(LaunchWorkflow, UpdateWhileSignedOutSendsNothing) {
    Scenario s;
    Status status = s.launcher().Update();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "no credentials");
    EXPECT_TRUE(s.tracking.requests().empty());
    EXPECT_TRUE(s.dist.requests().empty());
}

}  // namespace
}  // namespace zorvik
