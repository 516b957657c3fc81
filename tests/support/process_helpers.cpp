#include "support/process_helpers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"

namespace zorvik::test {

std::optional<std::string> commandOutput(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    if (status != 0) return std::nullopt;
    return output;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<int> waitForExit(const platform::Process& process, std::chrono::milliseconds limit) {
    int status = -1;
    if (eventually([&] { return platform::hasEnded(process, &status); }, limit)) return status;
    killProcess(process);
    eventually([&] { return platform::hasEnded(process); }, std::chrono::seconds(10));
    return std::nullopt;
}

#ifdef _WIN32

void askToEnd(const platform::Process& process) { killProcess(process); }

void killProcess(const platform::Process& process) {
    if (process.handle) TerminateProcess(process.handle.get(), 1);
}

void killProcess(int pid) {
    HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) return;
    TerminateProcess(handle, 1);
    CloseHandle(handle);
}

#else

void askToEnd(const platform::Process& process) { ::kill(process.pid, SIGTERM); }

void killProcess(const platform::Process& process) { ::kill(process.pid, SIGKILL); }

void killProcess(int pid) { ::kill(pid, SIGKILL); }

#endif

#ifndef _WIN32
std::optional<std::string> whyNoChildAsAnotherUser() {
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer's runtime starts no thread in a forked child of a process with threads";
#else
    if (::geteuid() != 0) return "needs root, to run as another user under a process limit";
    return std::nullopt;
#endif
}

bool becomeAnotherUserWithProcessLimit(unsigned processes) {
    const uid_t user = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const rlimit limit{processes, processes};
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setresuid(user, user, user) == 0;
}
#endif

std::filesystem::path artifactDir() {
    const char* configured = std::getenv("ZORVIK_ARTIFACTS");
    std::filesystem::path dir = configured != nullptr ? configured : "artifacts";
    std::filesystem::create_directories(dir);
    return std::filesystem::absolute(dir);
}

Program::Program(const std::filesystem::path& executable, const std::vector<std::string>& args)
    : output_(dir_ / "output.txt") {
    auto started = platform::spawn(executable, args, platform::Detach::no, output_);
    if (started)
        process_ = *started;
    else
        ADD_FAILURE() << "cannot start " << executable << ": " << started.error().text();
}

Program::~Program() {
    if (!process_ || status_ >= 0) return;
    askToEnd(*process_);
    waitForExit(*process_);
}

std::string Program::output() const { return readFile(output_); }

bool Program::waitForOutput(std::string_view text) const {
    return eventually([&] { return output().find(text) != std::string::npos || ended(); }) &&
           output().find(text) != std::string::npos;
}

bool Program::ended() const { return !process_ || platform::hasEnded(*process_, &status_); }

std::optional<int> Program::exitStatus() {
    if (!process_) return std::nullopt;
    if (status_ >= 0) return status_;
    auto status = waitForExit(*process_);
    if (status) status_ = *status;
    return status;
}

}  // namespace zorvik::test
