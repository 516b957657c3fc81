// The whole road in the real window: the real launcher under Xvfb against the
// local services, driven with xdotool as a person would.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/files.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUser = "demo";
const std::string kKey = "demo-key-0001";

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void xdotool(const std::string& arguments) {
    test::commandOutput("xdotool " + arguments + " 2>/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/test runs this under Xvfb)";
        services_out_ = home.dir() / "services.out";
        auto started =
            platform::spawn(ZORVIK_LOCAL_SERVICES_EXE, {"--config", ZORVIK_LOCAL_SERVICES_CONFIG, "--port", "0"},
                            platform::Detach::no, services_out_);
        ASSERT_TRUE(started) << started.error().text();
        services_ = *started;
        std::string first_line;
        ASSERT_TRUE(test::eventually([&] {
            std::string text = test::readFile(services_out_);
            if (text.find('\n') == std::string::npos) return false;
            first_line = text.substr(0, text.find('\n'));
            return true;
        }));
        tracking_ = nlohmann::json::parse(first_line)["tracking"];
    }

    void TearDown() override {
        if (launcher_) {
            ::kill(launcher_->pid, SIGKILL);
            test::waitForExit(*launcher_);
        }
        ::kill(services_.pid, SIGTERM);
        test::waitForExit(services_);
        // The sample application runs on after the launcher; end it here.
        test::commandOutput("pkill -f " + shellQuoted((appDir() / "zorvik_duradod").string()));
    }

    std::filesystem::path appDir() const { return home.dataHome() / "zab/zorvik_duradod_package"; }
    std::filesystem::path logFile() const {
        return home.dataHome() / "zab/zorvik-connect/log/zorvik_duradod_launcher.log";
    }
    std::string log() const { return test::readFile(logFile()); }

    // Starts the launcher with `path` first on PATH (for a stand-in browser)
    // and waits for its window; returns the window's id.
    std::string startLauncher(const std::string& extra_path = "") {
        if (!extra_path.empty()) ::setenv("PATH", (extra_path + ":" + std::getenv("PATH")).c_str(), 1);
        auto started = platform::spawn(ZORVIK_LAUNCHER_EXE, {}, platform::Detach::no, home.dir() / "launcher.out");
        EXPECT_TRUE(started);
        launcher_ = *started;
        std::string id;
        EXPECT_TRUE(test::eventually([&] {
            auto found = test::commandOutput("xdotool search --name '^Zorvik Duradod Launcher$' 2>/dev/null");
            if (!found || found->empty()) return false;
            id = found->substr(0, found->find('\n'));
            return true;
        })) << "no window: "
            << test::readFile(home.dir() / "launcher.out");
        return id;
    }

    // Waits until the sign-in form is painted (its button, in the theme's
    // primary colour, covers more than 1% of the window), which is when the
    // page has put the focus into the server field. A fixed wait was too short
    // on a busy machine: the keys then went nowhere.
    void waitForPage(const std::string& id) {
        xdotool("windowfocus --sync " + id);
        const std::string count_primary = "import -window " + id +
                                          " png:- 2>/dev/null | convert png:- -fill black +opaque '#3F51B5' "
                                          "-fill white -opaque '#3F51B5' -format '%[fx:mean*w*h]' info:";
        EXPECT_TRUE(test::eventually(
            [&] {
                std::optional<std::string> pixels = test::commandOutput(count_primary);
                return pixels && !pixels->empty() && std::stod(*pixels) > 0.01 * 840 * 500;
            },
            std::chrono::seconds(60)))
            << "the sign-in form was not painted within 60 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Credentials mode: server, the switch, then password and user name
    // going back, and Enter.
    void typeCredentials(const std::string& id, const std::string& key) {
        waitForPage(id);
        xdotool("type --delay 5 " + shellQuoted(tracking_));
        xdotool("key Tab");
        xdotool("key space");
        xdotool("key shift+Tab");
        xdotool("type --delay 5 " + shellQuoted(key));
        xdotool("key shift+Tab");
        xdotool("type --delay 5 " + shellQuoted(kUser));
    }

    // Presses Enter without waiting afterwards.
    static void submit() { test::commandOutput("xdotool key Return"); }

    static void recordSeconds(const char* name, std::chrono::steady_clock::time_point since) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        RecordProperty(name, std::to_string(seconds));
        std::printf("%s: %.2f s\n", name, seconds);
    }

    void screenshot(const std::string& id, const std::string& name) {
        test::commandOutput("import -window " + id + " " + (test::artifactDir() / (name + ".png")).string());
    }

    std::optional<int> launcherExit(std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::optional<int> status = test::waitForExit(*launcher_, limit);
        launcher_.reset();
        return status;
    }

    bool applicationRunning() const {
        return test::commandOutput("pgrep -f " + shellQuoted((appDir() / "zorvik_duradod").string())).has_value();
    }

    test::ScopedHome home;
    std::filesystem::path services_out_;
    platform::Process services_;
    std::optional<platform::Process> launcher_;
    std::string tracking_;
};

TEST_F(Road, CredentialsSignInUpdatesLaunchesAndASecondStartSignsInSilently) {
    std::string id = startLauncher();
    typeCredentials(id, kKey);
    auto submitted = std::chrono::steady_clock::now();
    submit();
    ASSERT_TRUE(test::eventually([&] { return log().find("Launching connect..") != std::string::npos; },
                                 std::chrono::seconds(60)))
        << log();
    // Measured, not asserted: the first install, from the Enter key to the start.
    recordSeconds("first_install_seconds", submitted);
    screenshot(id, "road-launching");
    std::optional<int> status = launcherExit();
    ASSERT_TRUE(status) << log();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(applicationRunning());

    // The account in its exact written form, the version file and the archive.
    std::string config = test::readFile(home.dataHome() / "zab/zorvik-connect/config.json");
    EXPECT_TRUE(std::regex_match(
        config,
        std::regex(
            R"(\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","accounts":\[\{"api_key":")" +
            kKey + R"(","api_user":")" + kUser + R"(","server_url":")" + tracking_ + R"("\}\]\})")))
        << config;
    EXPECT_EQ(test::readFile(appDir() / ".version"), "1.1.0");
    EXPECT_TRUE(std::filesystem::exists(home.cacheHome() / "zab/dist_zorvik_duradod_1.1.0.zip"));
    EXPECT_THAT(log(), Not(HasSubstr(kKey)));

    // Second start: silent sign-in, up to date, no download.
    test::commandOutput("pkill -f " + shellQuoted((appDir() / "zorvik_duradod").string()));
    std::size_t first_run = log().size();
    auto started = std::chrono::steady_clock::now();
    startLauncher();
    ASSERT_TRUE(test::eventually([&] { return log().find("Launching connect..", first_run) != std::string::npos; },
                                 std::chrono::seconds(60)));
    // Measured, not asserted: start to launch when up to date (the fixed wait comes after).
    recordSeconds("up_to_date_start_seconds", started);
    status = launcherExit();
    ASSERT_TRUE(status) << log();
    EXPECT_EQ(*status, 0);
    std::string second_run = log().substr(first_run);
    EXPECT_THAT(second_run, HasSubstr("Launching connect.."));
    EXPECT_THAT(second_run, HasSubstr("update: dist up to date"));
    // The only download of the second start is the launcher's own self-update check.
    EXPECT_THAT(second_run, Not(HasSubstr("dist_zorvik_duradod")));
    EXPECT_TRUE(applicationRunning());
}

// Two starts at once: the second hands over to the first and ends, so that
// one update installs and one application starts.
TEST_F(Road, TwoLaunchersStartedTogetherUpdateAndStartOnce) {
    std::filesystem::create_directories(home.dataHome() / "zab/zorvik-connect");
    test::writeFile(home.dataHome() / "zab/zorvik-connect/config.json",
                    R"({"id":"11111111-2222-4333-8444-555555555555","accounts":[{"api_key":")" + kKey +
                        R"(","api_user":")" + kUser + R"(","server_url":")" + tracking_ + R"("}]})");
    auto first = platform::spawn(ZORVIK_LAUNCHER_EXE, {}, platform::Detach::no, home.dir() / "first.out");
    auto second = platform::spawn(ZORVIK_LAUNCHER_EXE, {}, platform::Detach::no, home.dir() / "second.out");
    ASSERT_TRUE(first && second);
    launcher_ = *first;

    EXPECT_EQ(test::waitForExit(*second, std::chrono::seconds(30)), 0);
    std::optional<int> status = launcherExit();
    ASSERT_TRUE(status) << log();
    EXPECT_EQ(*status, 0);

    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string text = log();
    EXPECT_EQ(count(text, "Another launcher is running; handed over to it"), 1u) << text;
    EXPECT_EQ(count(text, "update: installing to:"), 1u) << text;
    EXPECT_EQ(count(text, "Launching connect.."), 1u) << text;
    // "[z]" keeps the pattern from matching the shell that runs pgrep.
    std::optional<std::string> running =
        test::commandOutput("pgrep -f " + shellQuoted((appDir() / "[z]orvik_duradod").string()));
    ASSERT_TRUE(running);
    EXPECT_EQ(count(*running, "\n"), 1u) << *running;
}

TEST_F(Road, RefusedKeyShowsTheFailureToastAndKeepsTheLauncherOpen) {
    std::string id = startLauncher();
    typeCredentials(id, "wrong-key");
    submit();
    ASSERT_TRUE(test::eventually([&] {
        return log().find("LoginWithCredentials: err: bad status: 401") != std::string::npos;
    })) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    screenshot(id, "road-refused-key");
    EXPECT_FALSE(platform::hasEnded(*launcher_));
    EXPECT_FALSE(std::filesystem::exists(appDir() / ".version"));

    ::kill(launcher_->pid, SIGTERM);
    std::optional<int> status = launcherExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(Road, BrowserSignInThroughAStandInBrowser) {
    // The stand-in "browser" asks the opened address, which sends it on to
    // the services' page; it signs in there as the demo user and follows the
    // redirect back to the launcher's callback.
    std::filesystem::path bin = home.dir() / "bin";
    std::filesystem::create_directories(bin);
    test::writeFile(bin / "xdg-open", R"SH(#!/bin/sh
url=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")
base="${url%%/user/*}"
encoded="${url#*redirect_url=}"
encoded="${encoded%%&*}"
redirect=$(printf '%b' "$(echo "$encoded" | sed 's/+/ /g; s/%/\\x/g')")
back=$(curl -s -o /dev/null -w '%{redirect_url}' --data-urlencode "redirect_url=$redirect" --data-urlencode "demo=demo" "$base/user/api_credentials")
curl -s -o /dev/null "$back"
)SH");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);

    std::string id = startLauncher(bin.string());
    waitForPage(id);
    xdotool("type --delay 5 " + shellQuoted(tracking_));
    xdotool("key Return");
    std::optional<int> status = launcherExit();
    ASSERT_TRUE(status) << log();
    EXPECT_EQ(*status, 0);
    EXPECT_THAT(log(), HasSubstr("Login: err: none"));
    EXPECT_TRUE(applicationRunning());
}

}  // namespace
}  // namespace zorvik
