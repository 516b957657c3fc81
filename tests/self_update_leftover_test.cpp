// The executable replaced while it runs: on Windows its image can't be
// deleted, so the .old file stays beside the new one, hidden; on Linux it is
// removed.

#include <gtest/gtest.h>
// cpp-httplib brings the system's socket headers, which must come before
// windows.h on Windows.
#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "duradod/descriptor.h"
#include "launcher/launcher.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/process_helpers.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/signing_key.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Runs a copy of the child program from the target path, then has a Launcher in the test's own
// process update that same path from a loopback server, so the file being replaced is the image of
// a live process.
TEST(SelfUpdateLeftover, TheRunningImageGoesOrIsHidden) {
    http::globalInit();
    test::TempDir dir;
    test::ScopedHome home;
    const fs::path target = dir / test::executableName("zorvik-connect-launcher");
    fs::copy_file(test::childProgram(), target);
    const std::string published = test::readFile(test::publishedLauncher());
    const test::SigningKey key;
    const std::string signature = key.sign(published);
    // The handlers capture the bytes and the signature by reference; both are declared before the
    // server and so outlive it.
    test::RunningServer server([&](httplib::Server& s) {
        s.Get("/launcher", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(published, "application/octet-stream");
        });
        s.Get("/launcher.sig", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(signature, "application/octet-stream");
        });
    });

    Result<platform::Process> running = platform::spawn(target, {"sleep 30"}, platform::Detach::no, dir / "output.log");
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_TRUE(test::eventually([&] { return !platform::hasEnded(*running); }, std::chrono::seconds(5)));
    // A process that hasn't ended may still be starting; the pause gives the system time to have
    // its image open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    LauncherOptions options;
    options.executable = target;
    options.launcher_download_url = server.url("/launcher");
    // Must belong to the key that signed the bytes above, or the update is refused and the target
    // keeps its old content.
    options.launcher_public_key = key.publicPem();
    options.launcher_version = test::kRunningVersion;
    {
        Launcher launcher({getDuradodDist()}, options);
        launcher.DoLauncherUpdate();
        // The update runs as a task; without this wait the target could be read before it is
        // replaced.
        launcher.waitForTasks();
    }
    EXPECT_EQ(test::readFile(target), published);
    // += joins without a separator, giving ".zorvik-connect-launcher.old" on Linux.
    fs::path old_name = ".";
    old_name += target.filename();
    old_name += ".old";
    const fs::path old = dir.path() / old_name;
#ifdef _WIN32
    // Must stop the test: for a missing file GetFileAttributesW returns a value with all bits set,
    // which would pass the hidden check.
    ASSERT_TRUE(fs::exists(old));
    const DWORD attributes = GetFileAttributesW(old.c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
#else
    EXPECT_FALSE(fs::exists(old));
#endif
    // The child sleeps on otherwise, and Windows can't delete its image with the temporary folder
    // while it runs.
    test::killProcess(*running);
    EXPECT_TRUE(test::waitForExit(*running, std::chrono::seconds(10)).has_value());
}

}  // namespace
}  // namespace zorvik
