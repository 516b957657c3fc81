#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/file.h"
#include "platform/lock.h"
#include "platform/platform.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> systemFailure(std::string_view action, const fs::path& path, int code = errno) {
    return fail(ErrorKind::file_system, sprintf("%s %s: %s", action, path.string(), systemErrorText(code)));
}

// Where the instance's lock and socket live: the user's runtime folder when
// there is one (private, and emptied at log-out), else the cache folder.
fs::path instanceDir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') return runtime;
    return cacheDir();
}

// A Unix socket address for `path`; false when the path is too long for one.
bool socketAddress(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

struct FileLock::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<std::optional<FileLock>> FileLock::tryLock(const fs::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->fd < 0) return systemFailure("open", path);
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return systemFailure("lock", path);
    }
    return std::optional<FileLock>(FileLock(std::move(impl)));
}

struct SingleInstance::Impl {
    std::optional<FileLock> lock;
    int listener = -1;
    std::thread thread;

    ~Impl() {
        if (listener >= 0) {
            ::shutdown(listener, SHUT_RDWR);
            ::close(listener);
        }
        if (thread.joinable()) thread.join();
    }

    // Serves later starts: each connection is one request to come to the
    // front, answered with one byte: '1' when the window comes, '0' when it
    // is gone.
    void listen(const fs::path& socket_path, std::function<bool()> on_second_start) {
        sockaddr_un address;
        if (!socketAddress(socket_path, address)) return;
        // A socket file left by a launcher that died; the lock says it is ours now.
        ::unlink(socket_path.c_str());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0) {
            ::close(listener);
            listener = -1;
            return;
        }
        thread = std::thread([fd = listener, on_second_start = std::move(on_second_start)] {
            for (;;) {
                int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                const char answer = on_second_start() ? '1' : '0';
                (void)::send(connection, &answer, 1, MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

namespace {

enum class Answer { shown, closing, none };

// Asks the holder listening at `address` to come to the front and waits (at
// most 5 seconds) for its answer. A holder that is still starting gets a
// moment (2 seconds) for its socket to appear.
Answer askToComeForward(const sockaddr_un& address) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Answer::none;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd reply{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&reply, 1, 5000);
        char answer = 0;
        const ssize_t got = ready == 1 ? ::recv(fd, &answer, 1, 0) : -1;
        ::close(fd);
        // No answer in time: the holder is busy, and it keeps the start.
        if (ready != 1) return Answer::none;
        if (got == 1 && answer == '1') return Answer::shown;
        // '0', or the connection ended unanswered: the holder's window is
        // gone and it is on its way out.
        return Answer::closing;
    }
    return Answer::none;
}

}  // namespace

Result<std::optional<SingleInstance>> SingleInstance::claim(std::string_view name,
                                                            std::function<bool()> on_second_start) {
    const fs::path dir = instanceDir();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    const std::string base = "zab-" + std::string(name);
    const fs::path socket_path = dir / (base + ".sock");
    const fs::path lock_path = dir / (base + ".lock");
    auto take = [&](FileLock lock) {
        auto impl = std::make_unique<Impl>();
        impl->lock = std::move(lock);
        impl->listen(socket_path, std::move(on_second_start));
        return std::optional<SingleInstance>(SingleInstance(std::move(impl)));
    };

    Result<std::optional<FileLock>> lock = FileLock::tryLock(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return take(std::move(**lock));

    // Another launcher holds it: it comes to the front, or it is closing and
    // this start takes over once it lets go.
    sockaddr_un address;
    if (!socketAddress(socket_path, address) || askToComeForward(address) != Answer::closing) {
        return std::optional<SingleInstance>();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock = FileLock::tryLock(lock_path);
        if (!lock) return std::unexpected(lock.error());
        if (*lock) return take(std::move(**lock));
    }
    return std::optional<SingleInstance>();
}

}  // namespace zorvik::platform
