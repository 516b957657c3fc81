// A launcher built to update itself from a loopback address replaces its own
// file while it runs, and the process goes on.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

TEST(NativeSelfUpdate, RunningLauncherReplacesItsOwnFile) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/test runs this under Xvfb)";
    test::ScopedHome home;
    // The launcher runs from a copy, never from the build tree.
    std::filesystem::path launcher = home.dir() / "zorvik-connect-launcher";
    std::filesystem::copy_file(ZORVIK_SELF_UPDATING_LAUNCHER_EXE, launcher);
    // Any executable of this machine serves as the published launcher.
    std::filesystem::path published = "/bin/true";
    std::string published_bytes = test::readFile(published);
    ASSERT_FALSE(published_bytes.empty());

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

}  // namespace
}  // namespace zorvik
