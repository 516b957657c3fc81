#pragma once

// Everything that differs between operating systems. One implementation
// folder per system (linux/ and windows/).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zorvik::platform {

// The per-user data folder of `name` (UTF-8): on Linux $XDG_DATA_HOME
// (default ~/.local/share), on Windows the LocalAppData known folder; then
// "zab", then `name`. Empty when no home can be determined.
std::filesystem::path userDataDir(std::string_view name);

// The per-user cache folder for downloads: on Linux $XDG_CACHE_HOME (default
// ~/.cache), on Windows the user's temporary folder; then "zab". Empty when
// no home can be determined.
std::filesystem::path cacheDir();

// The folder for temporary files: on Linux $TMPDIR, else /tmp; on Windows
// the user's temporary folder (GetTempPathW).
std::filesystem::path tempDir();

// "linux/amd64" or "windows/amd64" on this build: the system's and
// processor's names.
std::string platformText();

// Path of the running executable, looked up from the system each call.
Result<std::filesystem::path> executablePath();

// Whether `bytes` hold an executable image that this system and processor can
// run (on Linux: a 64-bit little-endian ELF executable or shared object for
// the build's machine; on Windows: a PE32+ executable image for x86-64).
// Fails with the reason when they don't.
Status checkExecutableImage(std::string_view bytes);

// The launcher version that the executable image `bytes` carries, read
// without running it: on Linux the text of its "Zorvik" ELF note (type 1),
// on Windows the file version of its version resource ("1.0.0.0"). Fails
// with "no launcher version in the file" (kind bad_data) when there is
// none, and as checkExecutableImage for what is no image of this system.
Result<std::string> executableVersion(std::string_view bytes);

// The moments of replaceRunningExecutable that a caller may watch (tests stop
// the process there, to show that an executable holds the name whatever
// moment a kill hits).
enum class ReplacementStep {
    // The running executable has moved aside, the new one not yet in its
    // place: only where the system moves it aside (Windows).
    between_renames,
    // The new executable holds the running one's name.
    replaced,
};

// Puts the executable file `fresh`, written and flushed beside `target`, at
// `target`, the running executable's name; the running process keeps its old
// image, and the new file takes effect at the next start. On Linux one rename
// does it, so that the name holds one executable or the other at every
// moment; on Windows, which won't replace a running executable's file but
// renames it, the old one moves aside to `aside` first and the new one takes
// its name, and `aside` is then removed, or hidden while it still runs.
// `reached` hears each step as it is passed. Fails with the rename's text:
// on Linux `fresh` is removed; on Windows the old executable goes back to its
// name (when even that fails, it stays at `aside`, which the log names).
Status replaceRunningExecutable(const std::filesystem::path& fresh, const std::filesystem::path& target,
                                const std::filesystem::path& aside,
                                const std::function<void(ReplacementStep)>& reached);

// The executable `name` in `dir`: on Linux the file `name` when it is a
// regular, executable file; on Windows the first regular file `name` followed
// by one of the extensions in PATHEXT.
std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& dir, std::string_view name);

// Opens `url` in the user's browser without a shell. Fails when no opener can
// be started.
Status openBrowser(const std::string& url);

// A started child process: its id, and on Windows the process handle that
// asks after it, shared by the copies and closed with the last of them.
struct Process {
    int pid = -1;
    std::shared_ptr<void> handle;
};

enum class Detach { no, yes };

// Starts `program` with `args` (argv[1..], UTF-8) without waiting. With
// Detach::yes the child gets a session (on Windows a process group, without
// a console) of its own. Its standard output and error go to `output` when
// given (created or truncated, 0600 where the system has modes), else are
// inherited; no other handle is.
Result<Process> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, Detach detach,
                      const std::optional<std::filesystem::path>& output);

// Whether the process has ended; reaps it when it has. `exit_status` receives
// its exit status (on Linux 128 + signal for a signal) when it ended.
bool hasEnded(const Process& process, int* exit_status = nullptr);

// Keeps the listening socket's address to this socket alone: on Windows
// with SO_EXCLUSIVEADDRUSE, without which another program could bind the
// same port with SO_REUSEADDR and take its connections. Linux lets no
// socket share a listening port unless both ask for it, so nothing is done
// there. Call before binding.
void keepAddressExclusive(std::intptr_t socket);

// Ends both directions of a connected socket (it stays open until closed):
// what was written goes out before the end, and a call blocked on it returns.
void shutdownSocket(std::intptr_t socket);

// Catches the requests to end (SIGINT and SIGTERM; on Windows the console's
// Ctrl+C, Ctrl+Break and close events) from now on and runs `handler` on a
// thread of its own when the first of them arrives. Call once.
void onTerminationSignal(std::function<void()> handler);

// Puts standard output in binary mode, so that the log's records reach it
// with the line feeds they have (the C runtime on Windows writes CR LF for
// each in text mode). Nothing to do on Linux.
void useBinaryStandardOutput();

// Tells the user that the launcher cannot start, and why: on standard error,
// and on Windows also in a message box, since a program started from the
// desktop has no standard error anyone reads. Returns when the user has
// closed the box.
void showStartupFailure(const std::string& text);

// Runs `handler` when the user's session ends (signing out, shutting down):
// on Windows when the system ends the session (WM_ENDSESSION to a hidden
// window of this process, or the console's log-off and shut-down events),
// on the thread that received it; the system ends the process soon after
// `handler` returns. On Linux the session's end comes as SIGTERM, which
// onTerminationSignal already catches: nothing more is done there. Call once.
void onSessionEnd(std::function<void()> handler);

// Ends this process at once with `status`, without running static
// destructors; flushes the log first.
[[noreturn]] void exitNow(int status);

}  // namespace zorvik::platform
