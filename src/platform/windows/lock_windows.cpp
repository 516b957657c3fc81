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
    HANDLE stop = nullptr;
    std::thread thread;

    ~Impl() {
        if (stop != nullptr) SetEvent(stop);
        if (thread.joinable()) thread.join();
        for (HANDLE handle : {front, stop, mutex}) {
            if (handle != nullptr) CloseHandle(handle);
        }
    }

    // Serves later starts: each setting of the event is one request to come
    // to the front.
    void listen(std::function<void()> on_second_start) {
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stop == nullptr) return;
        thread = std::thread([front = front, stop = stop, on_second_start = std::move(on_second_start)] {
            const HANDLE events[] = {stop, front};
            while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) on_second_start();
        });
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

Result<std::optional<SingleInstance>> SingleInstance::claim(std::string_view name,
                                                            std::function<void()> on_second_start) {
    auto impl = std::make_unique<Impl>();
    // The event comes before the mutex: whoever finds the mutex taken finds
    // the event of its holder already there, so a request is never lost to
    // an event that nobody holds yet. It resets itself when the holder's
    // thread wakes, once for each request.
    const std::wstring front_name = objectName(name, L"-front");
    impl->front = CreateEventW(nullptr, FALSE, FALSE, front_name.c_str());
    if (impl->front == nullptr)
        return failf(ErrorKind::other, "CreateEvent %s: %s", windows::narrow(front_name),
                     systemErrorText(static_cast<int>(GetLastError())));
    // The mutex's existence is the claim, not its ownership: it lives as
    // long as a handle to it does, so the system gives it up with the
    // process that holds it, however that process ends.
    const std::wstring mutex_name = objectName(name, L"");
    impl->mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    const DWORD code = GetLastError();
    if (impl->mutex == nullptr)
        return failf(ErrorKind::other, "CreateMutex %s: %s", windows::narrow(mutex_name),
                     systemErrorText(static_cast<int>(code)));
    if (code == ERROR_ALREADY_EXISTS) {
        // Another launcher holds it: ask it to come to the front. The system
        // lets a process take the foreground only when the foreground
        // process allows it; this one, just started by the user, does.
        AllowSetForegroundWindow(ASFW_ANY);
        SetEvent(impl->front);
        return std::optional<SingleInstance>();
    }
    impl->listen(std::move(on_second_start));
    return std::optional<SingleInstance>(SingleInstance(std::move(impl)));
}

}  // namespace zorvik::platform
