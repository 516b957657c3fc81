#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/file.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

TEST(Log, HeaderIsLocalDateAndTimeWithTrailingSpace) {
    EXPECT_TRUE(std::regex_match(log::header(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << log::header();
}

// Names and texts from outside (an archive entry's name, an application's
// output) can't start a record of their own, or reach a terminal that shows
// the log as commands.
TEST(Log, EachRecordIsOneLineEndingInOneLineFeed) {
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* message;
    };
    const Case cases[] = {
        {"formatted without line feed", [] { logf("Login: err: %s", "none"); }, "Login: err: none\n"},
        {"formatted with line feed", [] { logf("Login: err: %s\n", "none"); }, "Login: err: none\n"},
        {"line feeds inside are escaped", [] { logf("first\nsecond"); }, "first\\nsecond\n"},
        {"a forged record stays inside the real one",
         [] { logv("unzip:", "a\n2026/12/15 13:04:05 Launching connect..", "-rw-r--r--"); },
         "unzip: a\\n2026/12/15 13:04:05 Launching connect.. -rw-r--r--\n"},
        {"CR LF at the end is the record's own", [] { logf("done\r\n"); }, "done\n"},
        {"a line feed before the record's own", [] { logf("done\n\n"); }, "done\\n\n"},
        {"carriage returns and tabs", [] { logf("a\rb\tc\r"); }, "a\\rb\\tc\\r\n"},
        {"other control characters, DEL and NUL included", [] { logf("%s", std::string("\x1b[31mred\x7f\0.", 11)); },
         "\\x1b[31mred\\x7f\\x00.\n"},
        {"C1 controls and the Unicode line separators", [] { logf("a\u0085b\u009Bc\u2028d\u2029"); },
         "a\\u0085b\\u009bc\\u2028d\\u2029\n"},
        {"backslashes and letters outside ASCII stay", [] { logf("C:\\Users\\Zo\xC3\xAB \xE5\xB1\xB1"); },
         "C:\\Users\\Zo\xC3\xAB \xE5\xB1\xB1\n"},
        {"error text through %s", [] { logf("failed: %s", Error("boom")); }, "failed: boom\n"},
        {"values form, one value", [] { logv("KillGui"); }, "KillGui\n"},
        {"values form joins with spaces", [] { logv("unzip:", 42, Error("x"), "-rw-r--r--"); },
         "unzip: 42 x -rw-r--r--\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        c.write();
        EXPECT_EQ(test::messageOf(capture.text()), c.message) << capture.text();
    }
}

TEST(Log, RecordsFromManyThreadsNeverInterleave) {
    test::LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kRecords = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) logf("thread %d record %d %s", t, i, std::string(100, 'x'));
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    std::regex record(R"(thread \d record \d+ x{100})");
    std::set<std::string> unique;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, record)) << line;
        unique.insert(line);
    }
    EXPECT_EQ(unique.size(), lines.size());
}

// Also in a folder whose name holds letters outside ASCII (and, on Windows,
// outside the system's code page).
TEST(Log, OpenAppendsToExistingFileAndCreatesMissingOne) {
    for (const char* folder : {"zorvik-test-", "zorvik-test-Zoë 山田-"}) {
        SCOPED_TRACE(folder);
        test::TempDir dir(folder);
        std::filesystem::path path = dir / "launcher.log";
        const std::string earlier = "earlier run\n";
        test::writeFile(path, earlier);
        ASSERT_TRUE(platform::openLog(path));
        logf("next run");
        log::flush();
        std::string text = test::readFile(path);
        ASSERT_TRUE(text.starts_with(earlier)) << text;
        EXPECT_EQ(test::messageOf(std::string_view(text).substr(earlier.size())), "next run\n") << text;

        ASSERT_TRUE(platform::openLog(dir / "fresh.log"));
        logf("first run");
        log::flush();
        EXPECT_EQ(test::messageOf(test::readFile(dir / "fresh.log")), "first run\n");

        EXPECT_FALSE(platform::openLog(dir / "missing-folder" / "x.log"));
        log::redirect(stdout, nullptr);
    }
}

TEST(Log, StartedProcessesDoNotHoldTheLogFile) {
#ifdef _WIN32
    GTEST_SKIP() << "a started process inherits only the handles listed for it";
#else
    test::TempDir dir;
    std::filesystem::path path = dir / "launcher.log";
    ASSERT_TRUE(platform::openLog(path));
    Result<platform::Process> child =
        platform::spawn(test::childProgram(), {"fds"}, platform::Detach::no, dir / "child-fds.txt");
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_EQ(test::waitForExit(*child), 0);
    log::redirect(stdout, nullptr);

    std::string fds = test::readFile(dir / "child-fds.txt");
    // The child's own output file shows that the listing works.
    EXPECT_NE(fds.find("child-fds.txt"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(std::filesystem::canonical(path).string()), std::string::npos) << fds;
#endif
}

TEST(Log, FileStillReceivesRecordWhenStandardOutputFails) {
#ifdef _WIN32
    // Windows has no device that fails every write, as /dev/full does: a
    // stream opened for reading does the same.
    test::TempDir dir;
    test::writeFile(dir / "read-only", "");
    std::FILE* full = _wfopen((dir / "read-only").c_str(), L"rb");
    ASSERT_NE(full, nullptr);
    std::FILE* file = _wfopen((dir / "log").c_str(), L"w+b");
#else
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::FILE* file = std::tmpfile();
#endif
    log::redirect(full, file);
    logf("still here");
    log::redirect(stdout, nullptr);
    std::fclose(full);

    std::rewind(file);
    char buffer[128] = {};
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string record(buffer, n);
    EXPECT_EQ(test::messageOf(record), "still here\n") << record;
}

}  // namespace
}  // namespace zorvik
