// The real launcher in a real window (under Xvfb when run by scripts/test).

#include <signal.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

std::string windowId() {
    auto found = test::commandOutput("xdotool search --name '^Zorvik Duradod Launcher$' 2>/dev/null");
    if (!found || found->empty()) return "";
    return found->substr(0, found->find('\n'));
}

TEST(NativeWindow, OpensTheLauncherWindowAndEndsWithStatusZeroOnSigterm) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/test runs this under Xvfb)";
    test::ScopedHome home;
    std::filesystem::path log_file = home.dataHome() / "zab/zorvik-connect/log/zorvik_duradod_launcher.log";

    auto launcher = platform::spawn(ZORVIK_LAUNCHER_EXE, {"--ignored", "arguments"}, platform::Detach::no,
                                    home.dir() / "launcher.out");
    ASSERT_TRUE(launcher) << launcher.error().text();

    EXPECT_TRUE(test::eventually([&] {
        return test::readFile(log_file).find("Launcher initialized\n") != std::string::npos;
    })) << test::readFile(home.dir() / "launcher.out");

    std::string id;
    ASSERT_TRUE(test::eventually([&] { return !(id = windowId()).empty(); })) << "no window appeared";
    auto geometry = test::commandOutput("xdotool getwindowgeometry " + id);
    ASSERT_TRUE(geometry);
    EXPECT_THAT(*geometry, ::testing::HasSubstr("Geometry: 840x500"));

    // Give the page a moment to render for the screenshot.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    test::commandOutput("import -window " + id + " " + (test::artifactDir() / "native-window.png").string());

    ::kill(launcher->pid, SIGTERM);
    std::optional<int> status = test::waitForExit(*launcher);
    ASSERT_TRUE(status) << "the launcher did not end on SIGTERM";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace zorvik
