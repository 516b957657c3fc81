#pragma once

// Locks between processes of this user: one update of an installation at a
// time, and one launcher at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace zorvik::platform {

// An exclusive lock on a file, held until the object goes. The system drops
// it when the process ends, however it ends, so a process that died never
// leaves a lock behind.
class FileLock {
public:
    // Takes the lock on `path` (created when missing) without waiting. Gives
    // nullopt when another process holds it; fails when the file can't be
    // opened.
    static Result<std::optional<FileLock>> tryLock(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The one running launcher of this user.
class SingleInstance {
public:
    // Claims the instance called `name` for this process. When another
    // process holds it, asks that one to come to the front and gives nullopt
    // once it has said it does. When the holder says instead that it is
    // closing (or says nothing), waits for it to give the instance up, at
    // most 10 seconds, and claims it then; past that it gives nullopt.
    // A holder calls `on_second_start` (on a thread of its own) each time a
    // later start asks, for as long as the object lives; it returns whether
    // its window comes to the front (false: the window is gone, the holder
    // is closing). Fails when neither claiming nor asking can be done.
    static Result<std::optional<SingleInstance>> claim(std::string_view name, std::function<bool()> on_second_start);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

private:
    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::platform
