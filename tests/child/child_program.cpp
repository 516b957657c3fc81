// zorvik_test_child: a program for tests that start real processes, the same
// on every system. It runs commands, each given as one argument or, when it
// has no arguments (as the launcher starts the managed application), as one
// line of the file child-script.txt beside itself:
//
//   print TEXT     writes TEXT and a line feed to standard output
//   error TEXT     writes TEXT and a line feed to standard error
//   pid            writes its process id to the file "pid" beside itself
//   sleep SECONDS  waits
//   exit STATUS    ends with that status
//   echo-args      writes each later argument followed by a NUL byte, and
//                  takes no further commands
//   fds            writes what each of its open file descriptors refers to,
//                  one a line (Linux; nothing on Windows, where a child
//                  inherits only the handles it is given)
//
// Without an exit command it ends with status 0. Output is written as bytes,
// without any line-end translation.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

fs::path ownFolder() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

long processId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

// Runs one command; false when it was not one.
bool run(const std::string& command) {
    if (command.empty()) return true;
    const std::size_t space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : command.substr(space + 1);
    if (verb == "print" || verb == "error") {
        std::FILE* stream = verb == "print" ? stdout : stderr;
        std::fwrite(rest.data(), 1, rest.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    } else if (verb == "pid") {
        std::ofstream(ownFolder() / "pid", std::ios::binary) << processId();
    } else if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(rest.c_str())));
    } else if (verb == "fds") {
#ifndef _WIN32
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
            std::string target = fs::read_symlink(entry.path(), error).string();
            std::fwrite(target.data(), 1, target.size(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
#endif
    } else if (verb == "exit") {
        std::fflush(nullptr);
        std::exit(std::atoi(rest.c_str()));
    } else {
        return false;
    }
    return true;
}

// The arguments after the program's name, as UTF-8. On Windows they come
// from the wide command line: the narrow argv would hold them in the
// system's code page.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> result;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) {
        std::u8string text = fs::path(wide[i]).u8string();
        result.emplace_back(text.begin(), text.end());
    }
    LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) result.emplace_back(argv[i]);
#endif
    return result;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> args = arguments(argc, argv);
    std::vector<std::string> commands;
    if (!args.empty()) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "echo-args") {
                for (std::size_t k = i + 1; k < args.size(); ++k)
                    std::fwrite(args[k].c_str(), 1, args[k].size() + 1, stdout);
                std::fflush(stdout);
                return 0;
            }
            commands.push_back(args[i]);
        }
    } else {
        std::ifstream script(ownFolder() / "child-script.txt");
        for (std::string line; std::getline(script, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            commands.push_back(line);
        }
    }
    for (const std::string& command : commands) {
        if (!run(command)) {
            std::fprintf(stderr, "zorvik_test_child: unknown command: %s\n", command.c_str());
            return 125;
        }
    }
    return 0;
}
