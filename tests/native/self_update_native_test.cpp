// A launcher built to update itself from a loopback address replaces its own
// file while it runs, and the process goes on; closed while its download
// crawls, it leaves the next start a window.

#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "native/x11_close.h"
#include "support/files.h"
#include "support/process_helpers.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/signing_key.h"
#include "support/system_texts.h"

namespace zorvik {
namespace {

TEST(NativeSelfUpdate, RunningLauncherReplacesItsOwnFile) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/test runs this under Xvfb)";
    test::ScopedHome home;
    // The launcher runs from a copy, never from the build tree.
    std::filesystem::path launcher = home.dir() / "zorvik-connect-launcher";
    std::filesystem::copy_file(ZORVIK_SELF_UPDATING_LAUNCHER_EXE, launcher);
    // A build newer than the running one serves as the published launcher,
    // signed with the tests' private key beside it, as its publisher would.
    std::filesystem::path published = home.dir() / "published";
    std::filesystem::copy_file(test::publishedLauncher(), published);
    std::string published_bytes = test::readFile(published);
    ASSERT_FALSE(published_bytes.empty());
    const test::SigningKey key =
        test::SigningKey::fromPemFile(std::filesystem::path(ZORVIK_TEST_LAUNCHER_KEY_DIR) / "private.pem");
    test::writeFile(home.dir() / "published.sig", key.sign(published_bytes));

    auto services = platform::spawn(ZORVIK_LOCAL_SERVICES_EXE,
                                    {"--config", ZORVIK_LOCAL_SERVICES_CONFIG, "--port",
                                     std::to_string(ZORVIK_SELF_UPDATE_PORT), "--launcher-file", published.string()},
                                    platform::Detach::no, home.dir() / "services.out");
    ASSERT_TRUE(services);
    ASSERT_TRUE(test::eventually([&] { return !test::readFile(home.dir() / "services.out").empty(); }))
        << "the local services did not start (is port " << ZORVIK_SELF_UPDATE_PORT << " taken?)";

    std::filesystem::path log_file = home.dataHome() / "zab/zorvik-connect/log/zorvik_duradod_launcher.log";
    auto started = platform::spawn(launcher, {}, platform::Detach::no, home.dir() / "launcher.out");
    ASSERT_TRUE(started);
    EXPECT_TRUE(test::eventually([&] { return test::readFile(launcher) == published_bytes; }))
        << test::readFile(log_file);
    EXPECT_THAT(test::readFile(log_file), ::testing::HasSubstr("New Launcher hash differs"));
    EXPECT_FALSE(std::filesystem::exists(home.dir() / ".zorvik-connect-launcher.old"));
    EXPECT_FALSE(std::filesystem::exists(home.dir() / ".zorvik-connect-launcher.new"));

    // The old image runs on and still ends as it should.
    EXPECT_FALSE(platform::hasEnded(*started));
    ::kill(started->pid, SIGTERM);
    std::optional<int> status = test::waitForExit(*started);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    ::kill(services->pid, SIGTERM);
    test::waitForExit(*services);
}

// The launcher windows on the display, by the process that shows each.
std::vector<std::pair<unsigned long, int>> launcherWindows() {
    std::vector<std::pair<unsigned long, int>> windows;
    auto found = test::commandOutput("xdotool search --name '^Zorvik Duradod Launcher$' 2>/dev/null");
    if (!found) return windows;
    std::istringstream ids(*found);
    for (unsigned long id = 0; ids >> id;) {
        auto pid = test::commandOutput("xdotool getwindowpid " + std::to_string(id) + " 2>/dev/null");
        if (pid && !pid->empty()) windows.emplace_back(id, std::stoi(*pid));
    }
    return windows;
}

std::optional<unsigned long> windowOf(int pid) {
    for (const auto& [id, owner] : launcherWindows()) {
        if (owner == pid) return id;
    }
    return std::nullopt;
}

// Serves the published launcher a kilobyte at a time, five times a second,
// on the port the self-updating build asks, until it is destroyed.
class CrawlingLauncherServer {
public:
    CrawlingLauncherServer()
        : server_([this](httplib::Server& server) { addRoute(server); }, "127.0.0.1", ZORVIK_SELF_UPDATE_PORT) {}
    // The transfers under way end first: stopping the server waits for them.
    ~CrawlingLauncherServer() { ended_ = true; }
    int requests() const { return requests_; }

private:
    void addRoute(httplib::Server& server) {
        server.Get("/download/zorvik-connect-launcher.exe", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content_provider(std::size_t{64} << 20, "application/octet-stream",
                                     [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                         if (ended_) return false;
                                         static const std::string kilobyte(1024, 'x');
                                         return sink.write(kilobyte.data(), kilobyte.size());
                                     });
        });
    }

    std::atomic<bool> ended_ = false;
    std::atomic<int> requests_ = 0;
    // Last, so that it stops before what its handlers use goes.
    test::RunningServer server_;
};

// Closing the window while the launcher's own download crawls: the process
// gives up its single-instance claim and stops the download, so a start a
// moment later opens its own window instead of handing over to a launcher
// that no longer shows one.
TEST(NativeSelfUpdate, ClosedDuringItsDownloadTheLauncherLeavesTheNextStartAWindow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/test runs this under Xvfb)";
    test::ScopedHome home;
    std::filesystem::path launcher = home.dir() / "zorvik-connect-launcher";
    std::filesystem::copy_file(ZORVIK_SELF_UPDATING_LAUNCHER_EXE, launcher);
    const std::string launcher_bytes = test::readFile(launcher);
    // Fails the test, naming the port, when another program holds it.
    CrawlingLauncherServer server;

    auto first = platform::spawn(launcher, {}, platform::Detach::no, home.dir() / "first.out");
    ASSERT_TRUE(first) << first.error().text();
    std::optional<unsigned long> window;
    ASSERT_TRUE(test::eventually([&] { return server.requests() > 0 && (window = windowOf(first->pid)); }))
        << "no window, or no download, from the first launcher";

    ASSERT_TRUE(test::askWindowToClose(*window));
    ASSERT_TRUE(test::eventually([&] { return !windowOf(first->pid); })) << "the window stayed";
    auto second = platform::spawn(launcher, {}, platform::Detach::no, home.dir() / "second.out");
    ASSERT_TRUE(second) << second.error().text();

    EXPECT_TRUE(test::eventually([&] { return windowOf(second->pid).has_value(); }))
        << "the second start showed no window";
    std::optional<int> first_status = test::waitForExit(*first, std::chrono::seconds(10));
    EXPECT_EQ(first_status, 0) << "the first launcher went on waiting for its download";
    EXPECT_EQ(test::readFile(launcher), launcher_bytes);
    const std::filesystem::path log_file = home.dataHome() / "zab/zorvik-connect/log/zorvik_duradod_launcher.log";
    EXPECT_THAT(test::readFile(log_file), ::testing::Not(::testing::HasSubstr("handed over")));

    ::kill(second->pid, SIGTERM);
    EXPECT_EQ(test::waitForExit(*second), 0);
}

}  // namespace
}  // namespace zorvik
