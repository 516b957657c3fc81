#pragma once

// A cpp-httplib server on one loopback address: the sign-in callback, the
// page served to a browser and the tests' fake services. It serves on a
// thread of its own from the moment start() returns until it is stopped.
// Each connection is served on a thread of its own, a bounded number at
// once: a shared pool would lend a worker to a connection for as long as it
// stays open, so that a few idle or slow connections held up the rest. Each
// request must arrive whole within a time limit, so that a connection that
// sends a byte now and then frees its place all the same.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace zorvik::net {

struct ServeLimits {
    // Connections served at once. A connection beyond them waits, unread,
    // until one of them ends. More than a browser or a test opens at the
    // same time, and few enough threads for a user's process limit.
    std::size_t connections = 16;

    // How long one request (its head and body) may take to arrive, counted
    // from its first byte; a request still arriving then is dropped with its
    // connection. A request from the same computer arrives at once.
    // Servers the caller made (start() with a server) are not held to it.
    std::chrono::milliseconds request_time = std::chrono::seconds(5);

    // What stopping does about the connections still being served.
    enum class OnStop {
        // Waits until each has ended (each within the server's time-outs).
        wait,
        // Leaves them to finish on their own threads, which keep the server
        // alive until then: closing never waits for a slow client.
        leave,
    };
    OnStop on_stop = OnStop::wait;
};

class LoopbackServer {
public:
    // Adds handlers and settings to a server before it listens.
    using Setup = std::function<void(httplib::Server&)>;

    // Binds `host` (a loopback address) on `port`, or on one the system picks
    // when it is 0, with `setup` (which may be empty) applied first, and
    // serves. A connection for which no thread can be started is answered
    // 503 and closed at once. Fails with "cannot listen on HOST port PORT"
    // when the address can't be bound, and with "cannot serve on HOST port
    // PORT: REASON" when the server's own thread can't be started.
    [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> start(const std::string& host, int port,
                                                                       const Setup& setup, ServeLimits limits = {});

    // The same with `server`, which the caller made (a subclass that handles
    // connections its own way) and which must outlive this object; stopping
    // always waits for its connections, and a connection for which no thread
    // can be started is served on the accepting thread.
    [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> start(httplib::Server& server, const std::string& host,
                                                                       int port, ServeLimits limits = {});

    // Stops serving.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    // "http://HOST:PORT" followed by `path`, an IPv6 host in brackets.
    std::string url(std::string_view path = "") const;

    // Closes the listening socket, releasing the port, and returns when the
    // accept loop has ended and the connections are done as the limits say.
    // Callable from any thread, more than once.
    void stop();

private:
    LoopbackServer(std::shared_ptr<httplib::Server> server, std::string host);
    [[nodiscard]] Status listen(int port, ServeLimits limits);

    std::shared_ptr<httplib::Server> server_;
    std::string host_;
    int port_ = 0;
    std::thread thread_;
    std::once_flag stopped_;
};

}  // namespace zorvik::net
