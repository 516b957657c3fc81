// Locks between processes on Windows: a byte-range lock over a whole file,
// and a named mutex with a named event for the one running launcher.

#include <windows.h>

#include <thread>

#include "core/text.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> systemFailure(std::string_view action, const fs::path& path, DWORD code) {
    return fail(ErrorKind::file_system, sprintf("%s %s: %s", action, path, systemErrorText(static_cast<int>(code))));
}

// Kernel object names may not hold a backslash after the namespace's own.
std::wstring objectName(std::string_view name, std::wstring_view suffix) {
    std::wstring wide = windows::widen(name);
    for (wchar_t& c : wide) {
        if (c == L'\\') c = L'_';
    }
    return L"Local\\zab-" + wide + std::wstring(suffix);
}

}  // namespace

struct FileLock::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Impl() {
        // Closing the handle releases the lock with it.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<std::optional<FileLock>> FileLock::tryLock(const fs::path& path) {
    auto impl = std::make_unique<Impl>();
    // Without delete sharing, nobody (a temporary-files cleaner, say) can
    // remove the file while the lock is held, and so let a second holder lock
    // a new file of the same name.
    impl->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl->file == INVALID_HANDLE_VALUE) return systemFailure("open", path, GetLastError());
    // The whole range, as far as a file can reach: the lock is on the file,
    // not on bytes that happen to exist.
    OVERLAPPED from_start{};
    if (!LockFileEx(impl->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &from_start)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
        return systemFailure("lock", path, code);
    }
    return std::optional<FileLock>(FileLock(std::move(impl)));
}

struct SingleInstance::Impl {
    HANDLE mutex = nullptr;
    HANDLE front = nullptr;
    HANDLE shown = nullptr;
    HANDLE stop = nullptr;
    std::thread thread;

    ~Impl() {
        if (stop != nullptr) SetEvent(stop);
        if (thread.joinable()) thread.join();
        for (HANDLE handle : {front, shown, stop, mutex}) {
            if (handle != nullptr) CloseHandle(handle);
        }
    }

    // Serves later starts: each setting of `front` is one request to come to
    // the front, answered by setting `shown` when the window comes; a window
    // that is gone leaves it unset.
    void listen(std::function<bool()> on_second_start) {
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stop == nullptr) return;
        thread = std::thread([front = front, shown = shown, stop = stop, on_second_start = std::move(on_second_start)] {
            const HANDLE events[] = {stop, front};
            while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                if (on_second_start()) SetEvent(shown);
            }
        });
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

Result<std::optional<SingleInstance>> SingleInstance::claim(std::string_view name,
                                                            std::function<bool()> on_second_start) {
    auto impl = std::make_unique<Impl>();
    // The events come before the mutex: whoever finds the mutex taken finds
    // the events of its holder already there, so a request is never lost to
    // an event that nobody holds yet. Both reset themselves when a waiter
    // wakes, once for each request and each answer.
    auto event = [&name](std::wstring_view suffix) -> Result<HANDLE> {
        const std::wstring event_name = objectName(name, suffix);
        HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, event_name.c_str());
        if (handle == nullptr)
            return failf(ErrorKind::other, "CreateEvent %s: %s", windows::narrow(event_name),
                         systemErrorText(static_cast<int>(GetLastError())));
        return handle;
    };
    Result<HANDLE> front = event(L"-front");
    if (!front) return std::unexpected(front.error());
    impl->front = *front;
    Result<HANDLE> shown = event(L"-shown");
    if (!shown) return std::unexpected(shown.error());
    impl->shown = *shown;
    // The mutex's existence is the claim, not its ownership: it lives as
    // long as a handle to it does, so the system gives it up with the
    // process that holds it, however that process ends.
    const std::wstring mutex_name = objectName(name, L"");
    auto claimMutex = [&]() -> Result<bool> {
        impl->mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
        const DWORD code = GetLastError();
        if (impl->mutex == nullptr)
            return failf(ErrorKind::other, "CreateMutex %s: %s", windows::narrow(mutex_name),
                         systemErrorText(static_cast<int>(code)));
        if (code != ERROR_ALREADY_EXISTS) return true;
        // Held by another: this handle must not keep the claim alive.
        CloseHandle(impl->mutex);
        impl->mutex = nullptr;
        return false;
    };
    Result<bool> claimed = claimMutex();
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) {
        // Another launcher holds it: ask it to come to the front. The system
        // lets a process take the foreground only when the foreground
        // process allows it; this one, just started by the user, does.
        // When its window is gone it does not answer; it is on its way out,
        // and this start takes over once it lets go.
        AllowSetForegroundWindow(ASFW_ANY);
        SetEvent(impl->front);
        const ULONGLONG deadline = GetTickCount64() + 10'000;
        for (;;) {
            if (WaitForSingleObject(impl->shown, 20) == WAIT_OBJECT_0) return std::optional<SingleInstance>();
            claimed = claimMutex();
            if (!claimed) return std::unexpected(claimed.error());
            if (*claimed) break;
            if (GetTickCount64() >= deadline) return std::optional<SingleInstance>();
        }
    }
    impl->listen(std::move(on_second_start));
    return std::optional<SingleInstance>(SingleInstance(std::move(impl)));
}

}  // namespace zorvik::platform
