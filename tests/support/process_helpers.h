#pragma once

// Helpers for tests that drive real processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace zorvik::test {

// Runs a shell command line (test-made, never from input) and returns its
// standard output; nullopt when it exits non-zero.
std::optional<std::string> commandOutput(const std::string& command);

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits for the process to end; its exit status, or nullopt when it is still
// running after `limit` (it is then killed).
std::optional<int> waitForExit(const platform::Process& process,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Asks the process to end: SIGTERM on Linux. Windows has no such request
// for a process without a window or a console of ours, so there it ends the
// process at once (TerminateProcess) with exit status 1.
void askToEnd(const platform::Process& process);

// Ends the process at once: SIGKILL, or TerminateProcess with exit status 1.
void killProcess(const platform::Process& process);

// Ends the process with the id `pid` at once, when there still is one.
void killProcess(int pid);

// Where tests leave screenshots and other artifacts: $ZORVIK_ARTIFACTS, else
// the current folder's "artifacts".
std::filesystem::path artifactDir();

#ifndef _WIN32
// Why this test process can't fork a child that becomes another user under
// a process limit and starts threads there: only root can become another
// user, and ThreadSanitizer's runtime ends a forked child of a process with
// threads as soon as it starts one. Nullopt when it can.
std::optional<std::string> whyNoChildAsAnotherUser();

// Makes this process, a child just forked, a user that no other process has,
// allowed at most `processes` processes and threads in all. The limit binds
// only users other than root: false when the process could not change.
bool becomeAnotherUserWithProcessLimit(unsigned processes);
#endif

// A started program whose standard output and error go to a file. A program
// still running at the end is asked to end (askToEnd) and waited for.
class Program {
public:
    // Starts `executable`; a failure to start is a test failure.
    Program(const std::filesystem::path& executable, const std::vector<std::string>& args);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Everything the program wrote so far.
    std::string output() const;
    // Waits until the output holds `text`; false when it never does or the
    // program ended without writing it.
    bool waitForOutput(std::string_view text) const;
    bool ended() const;
    // The exit status once the program ended; nullopt when it still runs
    // after waitForExit's limit (it is then killed).
    std::optional<int> exitStatus();
    std::optional<platform::Process> process() const { return process_; }

private:
    TempDir dir_;
    std::filesystem::path output_;
    std::optional<platform::Process> process_;
    mutable int status_ = -1;
};

}  // namespace zorvik::test
