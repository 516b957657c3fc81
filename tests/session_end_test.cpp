// The end of the user's session while a self-update runs: its download stops
// at once, a replacement of the executable under way is waited for, but only
// so long, and the log tells which way it went.

#include "launcher/session_end.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <vector>

#include "duradod/descriptor.h"
#include "net/http_client.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/signing_key.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Serves a published launcher and its signature. With `hold`, the
// launcher's answer waits until the test opens the gate, so that the
// download is still under way when the session ends.
class Publisher {
public:
    Publisher(std::string launcher, std::string signature, bool hold)
        : launcher_(std::move(launcher)),
          signature_(std::move(signature)),
          hold_(hold),
          server_([this](httplib::Server& server) {
              server.Get("/launcher", [this](const httplib::Request&, httplib::Response& response) {
                  if (hold_) gate_.arrive();
                  response.set_content(launcher_, "application/octet-stream");
              });
              server.Get("/launcher.sig", [this](const httplib::Request&, httplib::Response& response) {
                  response.set_content(signature_, "application/octet-stream");
              });
          }) {}
    ~Publisher() { open(); }

    std::string url() const { return server_.url("/launcher"); }
    void waitArrived() { gate_.waitArrived(); }
    void open() { gate_.open(); }

private:
    std::string launcher_;
    std::string signature_;
    bool hold_;
    test::Gate gate_;
    test::RunningServer server_;
};

class SessionEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http::globalInit(); }

    LauncherOptions options(const std::string& url) {
        fs::copy_file(test::childProgram(), target, fs::copy_options::overwrite_existing);
        LauncherOptions result;
        result.executable = target;
        result.launcher_download_url = url;
        result.launcher_public_key = key.publicPem();
        result.launcher_version = test::kRunningVersion;
        return result;
    }

    // The waiting thread that a call leaves behind when its limit passes
    // still uses the launcher afterwards, which the launcher program allows
    // for by never destroying its launcher. Each one made here is kept for
    // good the same way, and stays reachable.
    static Launcher& keptLauncher(const LauncherOptions& options) {
        static auto* kept = new std::vector<std::unique_ptr<Launcher>>();
        return *kept->emplace_back(std::make_unique<Launcher>(std::vector{getDuradodDist()}, options));
    }

    test::TempDir dir;
    test::ScopedHome home;
    test::SigningKey key;
    fs::path target = dir / test::executableName("zorvik-connect-launcher");
};

TEST_F(SessionEnd, WorkThatFinishesInTimeIsWaitedFor) {
    test::LogCapture log;
    Launcher launcher({getDuradodDist()}, options(""));
    EXPECT_TRUE(finishBeforeSessionEnd(launcher, std::chrono::seconds(10)));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"The session is ending; finishing the work under way first",
                                                     "The work under way has finished; the session can end"}));
}

// A download can stop at any moment, so the session's end never waits for a
// slow one: the call returns at once, well within its limit.
TEST_F(SessionEnd, TheSelfUpdatesDownloadStopsAtOnce) {
    Publisher publisher("not yet sent", "", /*hold=*/true);
    test::LogCapture log;
    const std::string before = test::readFile(test::childProgram());
    Launcher& launcher = keptLauncher(options(publisher.url()));
    launcher.DoLauncherUpdate();
    publisher.waitArrived();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(finishBeforeSessionEnd(launcher, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed to update launcher from " + publisher.url()), std::string::npos) << text;
    EXPECT_EQ(log.lines().back(), "The work under way has finished; the session can end") << text;
    EXPECT_EQ(test::readFile(target), before);
}

// A replacement of the executable under way can't stop halfway: it is
// waited for up to the limit, and then left.
TEST_F(SessionEnd, AReplacementThatOutlastsTheLimitIsLeftAndTheLogSaysSo) {
    const std::string published = test::readFile(test::publishedLauncher());
    Publisher publisher(published, key.sign(published), /*hold=*/false);
    test::LogCapture log;
    test::Gate replacing;
    LauncherOptions held = options(publisher.url());
    held.self_update_checkpoint = [&replacing](SelfUpdateCheckpoint checkpoint) {
        if (checkpoint == SelfUpdateCheckpoint::new_file_written) replacing.arrive();
    };
    Launcher& launcher = keptLauncher(held);
    launcher.DoLauncherUpdate();
    replacing.waitArrived();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(finishBeforeSessionEnd(launcher, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string text = log.text();
    EXPECT_NE(text.find("The session is ending; finishing the work under way first"), std::string::npos) << text;
    EXPECT_NE(text.find("did not finish within 300 ms; the session ends with it unfinished"), std::string::npos)
        << text;

    replacing.open();
    launcher.waitForTasks();
    EXPECT_EQ(test::readFile(target), published);
}

}  // namespace
}  // namespace zorvik
