// The launch workflow end to end: a fake tracking server, a fake distribution
// service, real archives and a real started process.

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "launcher/download_meter.h"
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

// One that prints `said`, lines each ending in a line feed, and ends.
test::ZipEntries says(const std::string& said) {
    std::string child_script;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) child_script += "print " + line + "\n";
    child_script += "exit 3\n";
    test::ZipEntries files =
        application("#!/bin/sh\ncat \"$(dirname \"$0\")/said.txt\"\nexit 3\n", child_script.c_str());
    files.push_back({"said.txt", said});
    return files;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// `text` with each character (of those in `only`, when given) as the JSON
// escape "\uXXXX" with hexadecimal digits in the given case, a character
// beyond U+FFFF as a surrogate pair. `text` is valid UTF-8.
std::string jsonEscapes(std::string_view text, bool upper_case, std::string_view only = {}) {
    std::string escaped;
    auto unit = [&](unsigned value) {
        escaped += upper_case ? fmt::format("\\u{:04X}", value) : fmt::format("\\u{:04x}", value);
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        unsigned code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t i = 1; i < length; ++i)
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
        if (!only.empty() && (length != 1 || only.find(text[at]) == std::string_view::npos)) {
            escaped += text.substr(at, length);
        } else if (code < 0x10000) {
            unit(code);
        } else {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
        at += length;
    }
    return escaped;
}

// `text` percent-encoded byte by byte, hexadecimal digits in the given case;
// as a form encodes it, letters, digits and "-._~" stay as they are and a
// space becomes "+".
std::string percentEncoded(std::string_view text, bool upper_case, bool as_form = false) {
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (as_form && byte < 0x80 &&
            (std::isalnum(byte) || std::string_view("-._~").find(c) != std::string_view::npos))
            encoded += c;
        else if (as_form && c == ' ')
            encoded += '+';
        else
            encoded += upper_case ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
    }
    return encoded;
}

// The forms in which programs print a text, each with its name: as JSON
// writers and URL encoders give it.
std::vector<std::pair<std::string, std::string>> formsOf(const std::string& text) {
    const std::string go_json = replaceAll(jsonEscapes(text, false, "<>&"), "\"", "\\\"");
    const std::string ascii_json = nlohmann::json(text).dump(-1, ' ', true);
    return {
        {"as it is", text},
        {"JSON with HTML's characters escaped", go_json},
        {"JSON with the slash escaped too", replaceAll(go_json, "/", "\\/")},
        {"JSON in ASCII alone", ascii_json.substr(1, ascii_json.size() - 2)},
        {"JSON escapes only, lower-case", jsonEscapes(text, false)},
        {"JSON escapes only, upper-case", jsonEscapes(text, true)},
        {"percent-encoded, upper-case", percentEncoded(text, true)},
        {"percent-encoded, lower-case", percentEncoded(text, false)},
        {"as a form encodes it", percentEncoded(text, true, true)},
    };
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
    // The key written as JSON escapes begins just before where a read that
    // reaches only the key's own length further back starts: no piece of
    // that form stays, however much longer it is than the key.
    cases.push_back(Case{"application whose output is cut within an escaped key",
                         says(std::string(20000, 'x') + jsonEscapes("key-1", false) + std::string(4071, 'y') + "\n"),
                         "Failed to run zorvik connect!\n" + std::string(4068, 'y') + "\n"});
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

// An application that prints the account's settings shows the key in one of
// the forms JSON writers and URL encoders give it: none reaches the page or
// the log, whichever characters the key holds.
TEST(LaunchWorkflow, TheKeyInAnyFormItIsPrintedInReachesNeitherThePageNorTheLog) {
    for (const std::string key : {"k<&\"/+ y", "Zo\xC3\xAB \xE2\x9C\x93\xF0\x9F\x98\x80<&"}) {
        SCOPED_TRACE(key);
        const std::vector<std::pair<std::string, std::string>> forms = formsOf(key);
        std::string said;
        std::string failure = "Failed to run zorvik connect!\n";
        for (const auto& [name, form] : forms) {
            said += name + ": " + form + "\n";
            failure += name + ": ***\n";
        }
        Scenario s;
        s.tracking.answerApi("ann", key, {200, "OK", R"([{"config":{"api_url":")" + s.dist.apiUrl() + R"("}}])"});
        s.signIn(key);
        s.publish("1.0.0", says(said));
        Status status = s.launcher().Run();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), failure);
        EXPECT_EQ(s.errorShown(), failure);
        // One record, its line feeds escaped.
        EXPECT_THAT(s.capture.lines(), Contains("Launcher run failed with: " +
                                                replaceAll(failure.substr(0, failure.size() - 1), "\n", "\\n")));
        const std::string log = s.capture.text() + s.capture.consoleText();
        for (const auto& [name, form] : forms) EXPECT_EQ(log.find(form), std::string::npos) << name;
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
            if (m["type"] == "store" && (m["name"] == "launcherUpdateMessage" || m["name"] == "launcherUpdateProgress"))
                kinds.push_back(m["name"]);
        ASSERT_FALSE(kinds.empty());
        for (std::size_t i = 0; i + 1 < kinds.size(); i += 2) {
            EXPECT_EQ(kinds[i], "launcherUpdateMessage");
            EXPECT_EQ(kinds[i + 1], "launcherUpdateProgress");
        }
    }
}

// The archive's download shows in a store of its own from the answer's head
// on, and is gone before the first unpacking message.
TEST(LaunchWorkflow, TheDownloadLineShowsWhileTheArchiveArrivesAndGoesBeforeTheInstall) {
    for (const bool length_given : {true, false}) {
        SCOPED_TRACE(length_given ? "with a length" : "without a length");
        Scenario s;
        s.signIn();
        s.publish("1.0.0", staysRunning());
        if (!length_given) s.dist.hideDownloadLength();
        ASSERT_TRUE(s.launcher().Update());

        std::vector<shell::Json> lines;
        std::optional<std::size_t> installing_after;
        for (const shell::Json& m : s.page.messages()) {
            if (m["type"] != "store") continue;
            if (m["name"] == "launcherUpdateDownload") lines.push_back(m["value"]);
            if (m["name"] == "launcherUpdateMessage" && !installing_after &&
                m["value"].get<std::string>().starts_with("Installing update 1.0.0 for zorvik_duradod"))
                installing_after = lines.size();
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front()["sizeKnown"], length_given);
        if (length_given) {
            const auto size = std::filesystem::file_size(s.home.dir() / "published-1.0.0.zip");
            EXPECT_EQ(lines.front()["text"], "0 B of " + formatBytes(static_cast<std::int64_t>(size)));
        } else {
            EXPECT_EQ(lines.front()["text"], "");
        }
        EXPECT_EQ(lines.back(), shell::Json::object());
        EXPECT_EQ(installing_after, lines.size());
        EXPECT_EQ(s.runtime.store("launcherUpdateDownload")->get(), shell::Json::object());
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
