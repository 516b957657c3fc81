// The platform functions on Windows: wide paths from end to end, UTF-8 text
// at the seam.

// winsock2.h (for keepAddressExclusive) must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;
using windows::narrow;
using windows::widen;

struct TaskMemory {
    void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

struct HandleCloser {
    void operator()(void* handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The last error's text, read before anything else can change it.
std::string lastErrorText() { return systemErrorText(static_cast<int>(GetLastError())); }

fs::path localAppData() {
    wchar_t* raw = nullptr;
    // Without DONT_VERIFY the call fails when the folder is missing; callers
    // create what they need below it.
    HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &raw);
    std::unique_ptr<wchar_t, TaskMemory> owned(raw);
    if (FAILED(result) || raw == nullptr || *raw == L'\0') return {};
    return fs::path(raw);
}

bool isRegularFile(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
}

// Appends one argument to a command line so that the C runtime's parser
// (and CommandLineToArgvW) gives it back unchanged: quoted when it is empty
// or holds white space or quotes; a quote escaped with a backslash, and
// backslashes doubled only where they precede a quote or the closing quote.
void appendArgument(std::wstring& line, std::wstring_view argument) {
    line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program's name as the first word: always quoted, since the runtime
// reads the first word up to the next quote without escapes (and a Windows
// path never holds a quote).
std::wstring commandLine(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const std::string& arg : args) appendArgument(line, widen(arg));
    return line;
}

// An inheritable copy of one of this process's standard handles, or null
// when it has none.
OwnedHandle inheritableCopy(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return OwnedHandle();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return OwnedHandle();
    return OwnedHandle(copy);
}

// A process attribute list naming the only handles the child inherits.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        if (handles_.empty()) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialised_ = true;
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            list_ = list;
    }
    ~HandleList() {
        if (initialised_)
            DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    // Null when the list could not be made: nothing may be inherited then.
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::optional<std::wstring> windows::environmentValue(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    return value;
}

fs::path userDataDir(std::string_view name) {
    fs::path base = localAppData();
    if (base.empty()) return {};
    return base / L"zab" / pathFromUtf8(name);
}

fs::path cacheDir() {
    fs::path temp = tempDir();
    if (temp.empty()) return {};
    return temp / L"zab";
}

fs::path tempDir() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // The system ends the folder with a separator; the rest of the launcher
    // joins names itself, and messages read better without it (a drive's
    // root keeps its own).
    if (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
    return fs::path(buffer);
}

std::string platformText() {
#if defined(__x86_64__) || defined(_M_X64)
    constexpr const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr const char* arch = "arm64";
#else
    constexpr const char* arch = "unknown";
#endif
    return sprintf("%s/%s", "windows", arch);
}

Result<fs::path> executablePath() {
    // A long path does not fit MAX_PATH; the name is cut to the buffer's size
    // then, which is when the buffer grows.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(lastErrorText());
        if (length < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(length);
            // Started through a short (8.3) name, the module's name is that
            // short name; files beside it are named after the long one.
            return longFileNames(fs::path(buffer));
        }
        if (buffer.size() >= 32768) return fail(systemErrorText(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

std::uint16_t read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                  << 8);
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(read16(bytes, at)) | static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16;
}

}  // namespace

Status checkExecutableImage(std::string_view bytes) {
    // The layout is the PE format's: the DOS header's e_lfanew names where
    // the "PE\0\0" signature and the file header are; the optional header
    // follows the 20 bytes of the file header.
    constexpr std::size_t kDosHeaderSize = 64;
    constexpr std::size_t kLfanewOffset = 0x3C;
    constexpr std::size_t kFileHeaderSize = 20;
    constexpr std::uint16_t kMachineAmd64 = 0x8664;
    constexpr std::uint16_t kPe32PlusMagic = 0x20B;
    constexpr std::uint16_t kExecutableImage = 0x0002;
    constexpr std::uint16_t kDll = 0x2000;

    if (bytes.size() < kDosHeaderSize || bytes.compare(0, 2, "MZ") != 0) return fail("not a PE file");
    const std::size_t pe = read32(bytes, kLfanewOffset);
    if (pe > bytes.size() || bytes.size() - pe < 4 + kFileHeaderSize + 2 ||
        bytes.compare(pe, 4, std::string_view("PE\0\0", 4)) != 0)
        return fail("not a PE file");
    const std::size_t header = pe + 4;
    const std::uint16_t machine = read16(bytes, header);
    const std::uint16_t optional_size = read16(bytes, header + 16);
    const std::uint16_t characteristics = read16(bytes, header + 18);
    if (optional_size < 2 || read16(bytes, header + kFileHeaderSize) != kPe32PlusMagic)
        return fail("not a 64-bit (PE32+) image");
    if (machine != kMachineAmd64)
        return failf("PE file for another machine (0x%x, this one is 0x%x)", static_cast<unsigned>(machine),
                     static_cast<unsigned>(kMachineAmd64));
    if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0)
        return failf("not an executable PE image (characteristics 0x%04x)", static_cast<unsigned>(characteristics));
    return {};
}

Result<std::string> executableVersion(std::string_view bytes) {
    if (Status image = checkExecutableImage(bytes); !image) return std::unexpected(image.error());
    // The PE format's layout: the data directories end the PE32+ optional
    // header from its byte 112 on, the third naming the resource table; the
    // section table follows the optional header. The resource table is a
    // tree of type, name and language; the version resource (type 16) holds
    // VS_VERSIONINFO, whose VS_FIXEDFILEINFO starts at its byte 40.
    constexpr std::size_t kDataDirectories = 112;
    constexpr std::size_t kResourceDirectory = 2;
    constexpr std::size_t kSectionHeaderSize = 40;
    constexpr std::uint32_t kVersionType = 16;
    constexpr std::uint32_t kSubdirectory = 0x80000000u;
    constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;
    const auto none = [] { return fail(ErrorKind::bad_data, "no launcher version in the file"); };
    // Whether `count` bytes from `at` lie inside the file; offsets come from
    // the file itself, so each is checked before it is read.
    const auto inside = [&](std::uint64_t at, std::uint64_t count) {
        return at <= bytes.size() && count <= bytes.size() - at;
    };
    const std::size_t header = read32(bytes, 0x3C) + 4;
    const std::size_t optional = header + 20;
    const std::uint16_t sections = read16(bytes, header + 2);
    const std::uint16_t optional_size = read16(bytes, header + 16);
    const std::size_t directory = optional + kDataDirectories + kResourceDirectory * 8;
    if (optional_size < kDataDirectories + (kResourceDirectory + 1) * 8 || !inside(directory, 8)) return none();
    const std::uint32_t resources_rva = read32(bytes, directory);
    // The file offset of the address `rva`, through the section that holds it.
    const auto offsetOf = [&](std::uint32_t rva) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < sections; ++i) {
            const std::size_t section = optional + optional_size + i * kSectionHeaderSize;
            if (!inside(section, kSectionHeaderSize)) return std::nullopt;
            const std::uint32_t start = read32(bytes, section + 12);
            const std::uint32_t size = read32(bytes, section + 16);
            if (rva >= start && rva - start < size) return std::size_t{read32(bytes, section + 20)} + (rva - start);
        }
        return std::nullopt;
    };
    const std::optional<std::size_t> root = resources_rva == 0 ? std::nullopt : offsetOf(resources_rva);
    if (!root) return none();
    // The entry of the directory at `offset` (from the table's start) with
    // the number `id`, or its first entry when `id` is empty.
    const auto entry = [&](std::size_t offset, std::optional<std::uint32_t> id) -> std::optional<std::uint32_t> {
        const std::size_t at = *root + offset;
        if (!inside(at, 16)) return std::nullopt;
        const std::size_t count = std::size_t{read16(bytes, at + 12)} + read16(bytes, at + 14);
        for (std::size_t i = 0; i < count && inside(at + 16 + i * 8, 8); ++i) {
            const std::uint32_t name = read32(bytes, at + 16 + i * 8);
            if (!id || name == *id) return read32(bytes, at + 16 + i * 8 + 4);
        }
        return std::nullopt;
    };
    std::optional<std::uint32_t> next = entry(0, kVersionType);
    for (int level = 0; level < 2 && next && (*next & kSubdirectory) != 0; ++level)
        next = entry(*next & ~kSubdirectory, std::nullopt);
    if (!next || (*next & kSubdirectory) != 0 || !inside(*root + *next, 8)) return none();
    const std::optional<std::size_t> info = offsetOf(read32(bytes, *root + *next));
    if (!info || !inside(*info + 40, 16) || read32(bytes, *info + 40) != kFixedInfoSignature) return none();
    const std::uint32_t high = read32(bytes, *info + 48);
    const std::uint32_t low = read32(bytes, *info + 52);
    return sprintf("%d.%d.%d.%d", high >> 16, high & 0xffff, low >> 16, low & 0xffff);
}

std::optional<fs::path> findExecutable(const fs::path& dir, std::string_view name) {
    std::wstring extensions = windows::environmentValue(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
    const fs::path base = pathFromUtf8(name);
    std::size_t start = 0;
    while (start <= extensions.size()) {
        std::size_t end = extensions.find(L';', start);
        if (end == std::wstring::npos) end = extensions.size();
        std::wstring extension = extensions.substr(start, end - start);
        start = end + 1;
        if (extension.empty()) continue;
        // PATHEXT spells extensions in capitals; names are matched without
        // regard to case, and the lower case reads as files are usually named.
        for (wchar_t& c : extension) c = static_cast<wchar_t>(towlower(c));
        fs::path candidate = dir / base;
        candidate += extension;
        if (isRegularFile(candidate)) return candidate;
    }
    return std::nullopt;
}

Status openBrowser(const std::string& url) {
    // ShellExecute runs whatever it is given, a local program included: only
    // web addresses go to it.
    if (!startsWithIgnoringCase(url, "http://") && !startsWithIgnoringCase(url, "https://"))
        return failf("ShellExecute: not a web address: %s", url);
    // The shell may hand the address to extensions that need COM; a thread
    // that already has another apartment keeps it.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE result = ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    std::string error = lastErrorText();
    if (SUCCEEDED(com)) CoUninitialize();
    if (reinterpret_cast<INT_PTR>(result) <= 32) return failf("ShellExecute: %s", error);
    return {};
}

Result<Process> spawn(const fs::path& program, const std::vector<std::string>& args, Detach detach,
                      const std::optional<fs::path>& output) {
    OwnedHandle out;
    OwnedHandle err;
    OwnedHandle in;
    if (output) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        out.reset(CreateFileW(systemPath(*output).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.get() == INVALID_HANDLE_VALUE) {
            std::string error = lastErrorText();
            return failf(ErrorKind::file_system, "open %s: %s", *output, error);
        }
    } else {
        in = inheritableCopy(STD_INPUT_HANDLE);
        out = inheritableCopy(STD_OUTPUT_HANDLE);
        err = inheritableCopy(STD_ERROR_HANDLE);
    }

    std::vector<HANDLE> inherited;
    for (const OwnedHandle* handle : {&in, &out, &err}) {
        if (*handle && handle->get() != INVALID_HANDLE_VALUE) inherited.push_back(handle->get());
    }
    HandleList handles(inherited);
    // Without the list every inheritable handle of ours would pass on.
    if (!inherited.empty() && handles.list() == nullptr)
        return failf("cannot name the handles to pass on: %s", lastErrorText());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    if (!inherited.empty()) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in.get();
        startup.StartupInfo.hStdOutput = out.get();
        startup.StartupInfo.hStdError = output ? out.get() : err.get();
        startup.lpAttributeList = handles.list();
    }
    const BOOL inherit = startup.lpAttributeList != nullptr ? TRUE : FALSE;

    DWORD flags = inherit ? EXTENDED_STARTUPINFO_PRESENT : 0;
    // The detached child has no console of its own or of ours, a process
    // group of its own (so that our console's Ctrl+C never reaches it), and
    // leaves the job we may run in where the job allows it, so that it
    // outlives us.
    if (detach == Detach::yes) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB;

    std::wstring line = commandLine(program, args);
    PROCESS_INFORMATION started{};
    BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                             &startup.StartupInfo, &started);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
        // The job forbids leaving it; the child stays in it then.
        flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
        ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                            &startup.StartupInfo, &started);
    }
    if (!ok) return fail(lastErrorText());
    CloseHandle(started.hThread);
    Process process;
    process.pid = static_cast<int>(started.dwProcessId);
    process.handle = std::shared_ptr<void>(started.hProcess, HandleCloser());
    return process;
}

bool hasEnded(const Process& process, int* exit_status) {
    HANDLE handle = process.handle.get();
    if (handle == nullptr) {
        if (exit_status != nullptr) *exit_status = -1;
        return true;
    }
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    if (exit_status != nullptr) *exit_status = GetExitCodeProcess(handle, &code) ? static_cast<int>(code) : -1;
    return true;
}

namespace {

// Set by the console's control handler, waited for by the handler's thread.
HANDLE termination_requested = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            SetEvent(termination_requested);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // The system ends the process as soon as this returns (or after
            // a few seconds): the handler's thread gets that time to close
            // the window, and its exitNow ends the process first.
            SetEvent(termination_requested);
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void onTerminationSignal(std::function<void()> handler) {
    termination_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (termination_requested == nullptr) return;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::thread([handler = std::move(handler)] {
        WaitForSingleObject(termination_requested, INFINITE);
        handler();
    }).detach();
}

Status replaceRunningExecutable(const fs::path& fresh, const fs::path& target, const fs::path& aside,
                                const std::function<void(ReplacementStep)>& reached) {
    // Nothing that can fail or wait sits between the two renames, so the
    // moment without a file at the executable's name is as short as the
    // system allows.
    std::error_code ignored;
    // A leftover of an earlier update whose process has ended.
    fs::remove(aside, ignored);
    if (Status moved = replaceFile(target, aside); !moved) return moved;
    reached(ReplacementStep::between_renames);
    if (Status placed = replaceFile(fresh, target); !placed) {
        if (Status back = replaceFile(aside, target); !back)
            logf("Launcher executable left as %s: %s", aside, back.error());
        return placed;
    }
    reached(ReplacementStep::replaced);
    // The running process keeps its image, and Windows refuses to remove its
    // file while it runs: the file is hidden instead.
    if (!fs::remove(aside, ignored) && ignored) (void)hideFile(aside);
    return {};
}

void useBinaryStandardOutput() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void showStartupFailure(const std::string& text) {
    std::fprintf(stderr, "zorvik-connect-launcher: %s\n", text.c_str());
    std::fflush(stderr);
    MessageBoxW(nullptr, windows::widen(text).c_str(), L"Zorvik Duradod Launcher",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void keepAddressExclusive(std::intptr_t socket) {
    // Without it another process could bind the same address with
    // SO_REUSEADDR and receive the connections meant for this one. A failure
    // leaves the socket as it was; the bind that follows still works.
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

void shutdownSocket(std::intptr_t socket) { shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

// The end of the user's session on Windows. The system asks every top-level
// window (WM_QUERYENDSESSION), then tells it the session ends
// (WM_ENDSESSION) and ends the process once the window has answered; a
// console process hears the same through its control handler. A hidden
// window on a thread of its own hears it whatever the main window is doing.
namespace {

constexpr const wchar_t* kWindowClass = L"ZorvikConnectLauncherSession";

// The handler, run once whichever way the end is told.
struct SessionEnd {
    std::function<void()> handler;
    std::once_flag once;

    void run() {
        std::call_once(once, [this] { handler(); });
    }
};
SessionEnd* session_end = nullptr;

LRESULT CALLBACK sessionWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            // The session may end: the work under way is finished when it
            // does, within the time the system gives.
            return TRUE;
        case WM_ENDSESSION:
            // FALSE: another program refused and the session goes on.
            if (wparam != FALSE) session_end->run();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

BOOL WINAPI onConsoleSessionEvent(DWORD event) {
    if (event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
    session_end->run();
    return TRUE;
}

void runSessionWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = sessionWindowProcedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassExW(&window_class) == 0) return;
    // A top-level window that is never shown: message-only windows receive
    // no session messages.
    HWND window =
        CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

void onSessionEnd(std::function<void()> handler) {
    // Leaked on purpose: the window's thread uses it until the process ends.
    session_end = new SessionEnd{std::move(handler), {}};
    SetConsoleCtrlHandler(onConsoleSessionEvent, TRUE);
    std::thread(runSessionWindow).detach();
}

}  // namespace zorvik::platform
