// A credentials file that can't be used, whatever sits in its place: the
// silent sign-in declines at once with one log line, never blocks or grows
// without bound, and a sign-in typed afterwards still signs in, leaving the
// file as it is.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "duradod/credentials_file.h"
#include "launcher/launcher.h"
#include "support/fake_tracking_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CredentialsRefusal, UnusableFilesSignNobodyInAndATypedSignInStillWorks) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        std::string reason;  // What the log line says after its fixed start.
    };
    const Case cases[] = {
        {"empty", [](const fs::path& file) { test::writeFile(file, ""); }, "syntax error"},
        {"truncated", [](const fs::path& file) { test::writeFile(file, R"({"id":"abc","accounts":[{"api_ke)"); },
         "syntax error"},
        {"garbage", [](const fs::path& file) { test::writeFile(file, "\x01\x02garbage"); }, "syntax error"},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }, "not a regular file"},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "not a regular file"},
        {"oversized", [](const fs::path& file) { test::writeFile(file, std::string(2 << 20, ' ')); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        test::LogCapture log;
        test::FakeTrackingServer server;
        server.answerApi("ann", "key-1", {200, "OK", R"([{"config":{"api_url":""}}])"});
        fs::create_directories(GetZorvikDuradodConfigPath().parent_path());
        c.make(GetZorvikDuradodConfigPath());
        std::optional<std::string> before;
        if (fs::is_regular_file(fs::symlink_status(GetZorvikDuradodConfigPath())))
            before = test::readFile(GetZorvikDuradodConfigPath());

        LauncherOptions options;
        options.workflow = Workflow::driven_by_caller;
        Launcher launcher({getDuradodDist()}, options);
        // At once: a FIFO or an endless device must not hold the sign-in.
        std::future<bool> silent = std::async(std::launch::async, [&] { return launcher.SilentLogin(); });
        ASSERT_EQ(silent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(silent.get());
        EXPECT_EQ(launcher.account(), nullptr);
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_THAT(lines[0], StartsWith("silent login: the credentials file can't be used: "));
        EXPECT_THAT(lines[0], HasSubstr(c.reason));

        std::future<Status> typed =
            std::async(std::launch::async, [&] { return launcher.LoginWithCredentials(server.url(), "ann", "key-1"); });
        ASSERT_EQ(typed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Status signed_in = typed.get();
        ASSERT_TRUE(signed_in) << signed_in.error().text();
        ASSERT_NE(launcher.account(), nullptr);
        EXPECT_EQ(launcher.account()->ApiKey, "key-1");
        // The file stays as it was (the managed application may be writing
        // it), and the log says why the account was not kept in it.
        EXPECT_FALSE(ReadZorvikDuradodConfig());
        if (before) {
            EXPECT_EQ(test::readFile(GetZorvikDuradodConfigPath()), *before);
        }
        EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("failed to save credentials: "), HasSubstr(c.reason))));
        EXPECT_EQ(log.text().find("key-1"), std::string::npos);
    }
}

}  // namespace
}  // namespace zorvik
