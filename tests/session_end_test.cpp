// The end of the user's session while a self-update runs: the launcher waits
// for it, but only so long, and the log tells which way it went.

#include "launcher/session_end.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <vector>

#include "duradod/descriptor.h"
#include "net/http_client.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Serves a published launcher whose answer waits until the test opens the
// gate, so that the self-update is still under way when the session ends.
class HeldDownload {
public:
    HeldDownload()
        : server_([this](httplib::Server& server) {
              server.Get("/launcher", [this](const httplib::Request&, httplib::Response& response) {
                  gate_.arrive();
                  response.set_content("not an executable", "application/octet-stream");
              });
          }) {}
    ~HeldDownload() { open(); }

    std::string url() const { return server_.url("/launcher"); }
    void waitArrived() { gate_.waitArrived(); }
    void open() { gate_.open(); }

private:
    test::Gate gate_;
    test::RunningServer server_;
};

class SessionEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http::globalInit(); }

    LauncherOptions options(const std::string& url) {
        fs::copy_file(test::childProgram(), target);
        LauncherOptions result;
        result.executable = target;
        result.launcher_download_url = url;
        return result;
    }

    test::TempDir dir;
    test::ScopedHome home;
    fs::path target = dir / test::executableName("zorvik-connect-launcher");
};

TEST_F(SessionEnd, WorkThatFinishesInTimeIsWaitedFor) {
    test::LogCapture log;
    Launcher launcher({getDuradodDist()}, options(""));
    EXPECT_TRUE(finishBeforeSessionEnd(launcher, std::chrono::seconds(10)));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"The session is ending; finishing the work under way first",
                                                     "The work under way has finished; the session can end"}));
}

TEST_F(SessionEnd, WorkThatOutlastsTheLimitIsLeftAndTheLogSaysSo) {
    HeldDownload download;
    test::LogCapture log;
    // The waiting thread left behind when the limit passes still uses the
    // launcher after the call, which the launcher program allows for by never
    // destroying its launcher. Each one made here is kept for good the same
    // way, and stays reachable.
    static auto* kept = new std::vector<std::unique_ptr<Launcher>>();
    Launcher& launcher =
        *kept->emplace_back(std::make_unique<Launcher>(std::vector{getDuradodDist()}, options(download.url())));
    launcher.DoLauncherUpdate();
    download.waitArrived();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(finishBeforeSessionEnd(launcher, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string text = log.text();
    EXPECT_NE(text.find("The session is ending; finishing the work under way first"), std::string::npos) << text;
    EXPECT_NE(text.find("did not finish within 300 ms; the session ends with it unfinished"), std::string::npos)
        << text;

    download.open();
    launcher.waitForTasks();
}

}  // namespace
}  // namespace zorvik
