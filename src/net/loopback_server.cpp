#include "net/loopback_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace zorvik::net {
namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it answers a connection for which no
// thread could be started: the answer is written without reading a byte, so
// that the accepting thread is never held by the client.
thread_local bool answering_busy = false;

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// How long the socket's own stream waits for a byte at a time. Short, so
// that a read can end at the request's time limit or when the server stops
// rather than only at the read time-out.
constexpr time_t kReadStepMicroseconds = 10'000;

// A connection's stream whose reads end at its request's time limit. It
// reads the socket in blocks of its own: the socket's stream keeps none back,
// since its buffered bytes would not count as readable.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(httplib::Stream& socket, Clock::duration read_timeout, const std::atomic<socket_t>& listening)
        : socket_(socket), read_timeout_(read_timeout), listening_(listening) {}

    // Waits up to `idle` for the next request to begin, and starts its time
    // limit when it does. False when none begins or the server stops.
    bool awaitRequest(Clock::duration idle, Clock::duration request_time) {
        deadline_ = Clock::time_point::max();
        if (offset_ == filled_ && !waitReadable(Clock::now() + idle)) return false;
        deadline_ = Clock::now() + request_time;
        return true;
    }

    // Whether the current request's time is up: the connection then serves
    // no further request.
    bool expired() const { return Clock::now() >= deadline_; }

    bool is_readable() const override { return offset_ < filled_ || waitReadable(Clock::now() + read_timeout_); }

    bool is_writable() const override { return socket_.is_writable(); }

    ssize_t read(char* data, std::size_t size) override {
        if (offset_ == filled_) {
            if (Clock::now() >= deadline_ || !waitReadable(Clock::now() + read_timeout_)) return -1;
            ssize_t got = socket_.read(buffer_.data(), buffer_.size());
            if (got <= 0) return got;
            offset_ = 0;
            filled_ = static_cast<std::size_t>(got);
        }
        size = std::min(size, filled_ - offset_);
        std::memcpy(data, buffer_.data() + offset_, size);
        offset_ += size;
        return static_cast<ssize_t>(size);
    }

    ssize_t write(const char* data, std::size_t size) override { return socket_.write(data, size); }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_.get_remote_ip_and_port(ip, port); }

    void get_local_ip_and_port(std::string& ip, int& port) const override { socket_.get_local_ip_and_port(ip, port); }

    socket_t socket() const override { return socket_.socket(); }

private:
    // Whether a byte arrives before `until` and the request's time limit;
    // false at once when the server has stopped.
    bool waitReadable(Clock::time_point until) const {
        until = std::min(until, deadline_);
        do {
            if (socket_.is_readable()) return true;
        } while (listening_ != INVALID_SOCKET && Clock::now() < until);
        return false;
    }

    httplib::Stream& socket_;
    const Clock::duration read_timeout_;
    const std::atomic<socket_t>& listening_;
    Clock::time_point deadline_ = Clock::time_point::max();
    // As large as the socket's stream's own buffer: a read of that size goes
    // to the socket directly.
    std::array<char, CPPHTTPLIB_RECV_BUFSIZ> buffer_{};
    std::size_t offset_ = 0;
    std::size_t filled_ = 0;
};

// cpp-httplib's server with each request held to a time limit, and a busy
// answer for a connection that gets no thread.
class LimitedServer final : public httplib::Server {
public:
    explicit LimitedServer(std::chrono::milliseconds request_time) : request_time_(request_time) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        bool served = httplib::detail::process_client_socket(
            sock, 0, kReadStepMicroseconds, write_timeout_sec_, write_timeout_usec_,
            [this](httplib::Stream& socket) { return answering_busy ? answerBusy(socket) : serve(socket); });
        platform::shutdownSocket(static_cast<std::intptr_t>(sock));
        httplib::detail::close_socket(sock);
        return served;
    }

    static bool answerBusy(httplib::Stream& socket) {
        socket.write(kBusyAnswer.data(), kBusyAnswer.size());
        return false;
    }

    // The connection's requests, as many as the server keeps a connection
    // for, each to arrive within the idle time and then its time limit.
    bool serve(httplib::Stream& socket) {
        DeadlineStream stream(
            socket, std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_), svr_sock_);
        bool served = false;
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!stream.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_), request_time_)) break;
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (!served || closed || stream.expired()) break;
        }
        return served;
    }

    const std::chrono::milliseconds request_time_;
};

// The count of connections being served, shared with their threads: with
// ServeLimits::OnStop::leave they outlive the queue that started them.
struct Connections {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;

    void finished() {
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    }
};

// cpp-httplib's task queue, given a thread per connection up to the limit.
// enqueue() runs on the accept loop: while a connection beyond the limit
// waits for a thread, later ones wait in the system's backlog.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(ServeLimits limits, std::shared_ptr<httplib::Server> server)
        : limits_(limits), server_(std::move(server)) {}

    void enqueue(std::function<void()> task) override {
        {
            std::unique_lock lock(connections_->mutex);
            connections_->changed.wait(lock, [this] { return connections_->running < limits_.connections; });
            ++connections_->running;
        }
        // With OnStop::leave the thread holds the server, whose object the
        // task uses, until the connection is done.
        std::shared_ptr<httplib::Server> keep = limits_.on_stop == ServeLimits::OnStop::leave ? server_ : nullptr;
        auto serve = [connections = connections_, keep = std::move(keep), task = std::move(task)] {
            task();
            connections->finished();
        };
        try {
            std::thread(serve).detach();
        } catch (const std::system_error&) {
            // No thread to be had (the user's process limit, say): the
            // connection is answered here, busy, rather than left open.
            answering_busy = true;
            serve();
            answering_busy = false;
        }
    }

    void shutdown() override {
        if (limits_.on_stop == ServeLimits::OnStop::leave) return;
        std::unique_lock lock(connections_->mutex);
        connections_->changed.wait(lock, [this] { return connections_->running == 0; });
    }

private:
    const ServeLimits limits_;
    const std::shared_ptr<httplib::Server> server_;
    const std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
};

}  // namespace

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(const std::string& host, int port, const Setup& setup,
                                                              ServeLimits limits) {
    auto server = std::make_shared<LimitedServer>(limits.request_time);
    if (setup) setup(*server);
    std::unique_ptr<LoopbackServer> running(new LoopbackServer(std::move(server), host));
    if (Status listening = running->listen(port, limits); !listening) return std::unexpected(listening.error());
    return running;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(httplib::Server& server, const std::string& host,
                                                              int port, ServeLimits limits) {
    // Not owned: the caller keeps the server until this object is gone, and
    // the connections are waited for, so that none outlives it.
    limits.on_stop = ServeLimits::OnStop::wait;
    std::unique_ptr<LoopbackServer> running(
        new LoopbackServer(std::shared_ptr<httplib::Server>(&server, [](httplib::Server*) {}), host));
    if (Status listening = running->listen(port, limits); !listening) return std::unexpected(listening.error());
    return running;
}

LoopbackServer::LoopbackServer(std::shared_ptr<httplib::Server> server, std::string host)
    : server_(std::move(server)), host_(std::move(host)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Status LoopbackServer::listen(int port, ServeLimits limits) {
    server_->new_task_queue = [limits, weak = std::weak_ptr(server_)] {
        return new ConnectionThreads(limits, weak.lock());
    };
    int bound = port == 0 ? server_->bind_to_any_port(host_) : (server_->bind_to_port(host_, port) ? port : -1);
    if (bound <= 0) return failf("cannot listen on %s port %d", host_, port);
    port_ = bound;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        thread_ = std::thread([server = server_, ended] {
            server->listen_after_bind();
            *ended = true;
        });
    } catch (const std::system_error& e) {
        return failf("cannot serve on %s port %d: %s", host_, port_, e.what());
    }
    // stop() before the accept loop runs would be lost, and the loop would
    // then wait forever; the loop is entered at once, or ends at once.
    while (!server_->is_running() && !*ended) std::this_thread::yield();
    return {};
}

void LoopbackServer::stop() {
    std::call_once(stopped_, [this] {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    });
}

std::string LoopbackServer::url(std::string_view path) const {
    std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

}  // namespace zorvik::net
