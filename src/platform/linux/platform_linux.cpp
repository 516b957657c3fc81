#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "platform/file.h"
#include "platform/platform.h"

extern char** environ;

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

std::filesystem::path homeDir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return {};
}

// $VARIABLE when it holds an absolute path (the XDG rule), else ~/fallback.
std::filesystem::path xdgDir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    std::filesystem::path home = homeDir();
    if (home.empty()) return {};
    return home / fallback;
}

// Joins, skipping an empty base as the specification of paths asks.
std::filesystem::path join(const std::filesystem::path& base, std::string_view name) {
    return base.empty() ? std::filesystem::path(name) : base / name;
}

}  // namespace

std::filesystem::path userDataDir(std::string_view name) {
    std::filesystem::path base = xdgDir("XDG_DATA_HOME", ".local/share");
    if (base.empty()) return {};
    return join(base / "zab", name);
}

std::filesystem::path cacheDir() {
    std::filesystem::path base = xdgDir("XDG_CACHE_HOME", ".cache");
    if (base.empty()) return {};
    return base / "zab";
}

std::filesystem::path tempDir() {
    if (const char* value = std::getenv("TMPDIR"); value != nullptr && *value != '\0') return value;
    return "/tmp";
}

std::string platformText() {
#if defined(__x86_64__)
    constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
    constexpr const char* arch = "arm64";
#elif defined(__i386__)
    constexpr const char* arch = "386";
#else
    constexpr const char* arch = "unknown";
#endif
    return sprintf("%s/%s", "linux", arch);
}

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

Status checkExecutableImage(std::string_view bytes) {
#if defined(__x86_64__)
    constexpr int machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr int machine = EM_AARCH64;
#else
#error "checkExecutableImage knows no ELF machine for this processor"
#endif
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof header || bytes.compare(0, SELFMAG, ELFMAG) != 0) return fail("not an ELF file");
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail("not a 64-bit little-endian ELF file");
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return failf("not an executable ELF file (type %d)", static_cast<int>(header.e_type));
    if (header.e_machine != machine)
        return failf("ELF file for another machine (%d, this one is %d)", static_cast<int>(header.e_machine), machine);
    return {};
}

Result<std::string> executableVersion(std::string_view bytes) {
    if (Status image = checkExecutableImage(bytes); !image) return std::unexpected(image.error());
    constexpr std::string_view kOwner("Zorvik\0", 7);
    constexpr std::uint32_t kVersionType = 1;
    // Whether `count` bytes from `at` lie inside the file; sizes come from
    // the file itself, so each is checked before it is used.
    auto inside = [&](std::uint64_t at, std::uint64_t count) {
        return at <= bytes.size() && count <= bytes.size() - at;
    };
    Elf64_Ehdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        const std::uint64_t at = header.e_phoff + i * header.e_phentsize;
        if (header.e_phentsize < sizeof(Elf64_Phdr) || !inside(at, sizeof(Elf64_Phdr))) break;
        Elf64_Phdr segment{};
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        if (segment.p_type != PT_NOTE || !inside(segment.p_offset, segment.p_filesz)) continue;
        // Notes are padded to their segment's alignment: 4 bytes, or 8.
        const std::uint64_t align = segment.p_align == 8 ? 8 : 4;
        auto padded = [align](std::uint64_t size) { return (size + align - 1) / align * align; };
        const std::string_view notes = bytes.substr(segment.p_offset, segment.p_filesz);
        for (std::uint64_t next = 0; next + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note{};
            std::memcpy(&note, notes.data() + next, sizeof note);
            const std::uint64_t name = next + sizeof note;
            const std::uint64_t description = name + padded(note.n_namesz);
            if (description > notes.size() || note.n_descsz > notes.size() - description) break;
            if (note.n_type == kVersionType && notes.substr(name, note.n_namesz) == kOwner) {
                std::string_view text = notes.substr(description, note.n_descsz);
                text = text.substr(0, text.find('\0'));
                if (!text.empty()) return std::string(text);
            }
            next = description + padded(note.n_descsz);
        }
    }
    return fail(ErrorKind::bad_data, "no launcher version in the file");
}

std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& dir, std::string_view name) {
    std::filesystem::path path = dir / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

Status openBrowser(const std::string& url) {
    // xdg-open is searched on PATH and gets the address as one argument, so
    // nothing in the address can reach a shell.
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return failf("xdg-open: %s", std::strerror(rc));
    // The opener ends quickly; reap it without holding the caller.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Result<Process> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, Detach detach,
                      const std::optional<std::filesystem::path>& output) {
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (detach == Detach::yes) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(std::strerror(rc));
    Process process;
    process.pid = pid;
    return process;
}

bool hasEnded(const Process& process, int* exit_status) {
    int status = 0;
    pid_t rc = ::waitpid(process.pid, &status, WNOHANG);
    if (rc == 0) return false;
    if (rc < 0) {
        if (exit_status != nullptr) *exit_status = -1;
        return true;
    }
    if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

namespace {

sem_t termination_signalled;

void onSignal(int) { sem_post(&termination_signalled); }

}  // namespace

void onTerminationSignal(std::function<void()> handler) {
    // A handler rather than a blocked signal: libraries reset the main
    // thread's signal mask, and a signal they let through would end the
    // process at once. sem_post is safe inside a signal handler.
    sem_init(&termination_signalled, 0, 0);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::thread([handler = std::move(handler)] {
        while (sem_wait(&termination_signalled) != 0 && errno == EINTR) {
        }
        handler();
    }).detach();
}

Status replaceRunningExecutable(const fs::path& fresh, const fs::path& target, const fs::path& aside,
                                const std::function<void(ReplacementStep)>& reached) {
    std::error_code ignored;
    if (Status placed = replaceFile(fresh, target); !placed) {
        fs::remove(fresh, ignored);
        return placed;
    }
    reached(ReplacementStep::replaced);
    // A leftover of an update by an earlier build, which moved the running
    // executable aside.
    fs::remove(aside, ignored);
    return {};
}

void useBinaryStandardOutput() {
    // Linux streams have no text mode.
}

void showStartupFailure(const std::string& text) {
    std::fprintf(stderr, "zorvik-connect-launcher: %s\n", text.c_str());
    std::fflush(stderr);
}

void keepAddressExclusive(std::intptr_t) {
    // A listening port is shared on Linux only when every socket on it asks
    // for SO_REUSEPORT, which the launcher never does.
}

void shutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void onSessionEnd(std::function<void()>) {
    // The session's end reaches a Linux process as SIGTERM (and SIGKILL when
    // it lingers), which onTerminationSignal handles: the window closes and
    // the work under way finishes before the process ends.
}

}  // namespace zorvik::platform
