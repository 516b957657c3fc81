#pragma once

// A cpp-httplib server on a loopback address for the lifetime of the object.
//
// It listens on a port the system picks, is ready to accept connections when
// the constructor returns, and is stopped, with its thread joined, in the
// destructor, so a failing test never leaves a server behind.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace zorvik::test {

class LoopbackServer {
public:
    // Adds handlers to a server.
    using Routes = std::function<void(httplib::Server&)>;

    // Serves with a server of its own, to which `routes` adds the handlers
    // before it starts listening on `host` (an IPv4 loopback address), on
    // `port` or, when it is 0, on one the system picks. Throws
    // std::runtime_error when the port can't be bound.
    explicit LoopbackServer(const Routes& routes, std::string host = "127.0.0.1", int port = 0);
    // Serves with `server`, which the caller made (a subclass that handles
    // connections its own way) and which must outlive this object. Throws
    // std::runtime_error when no port on `host` can be bound.
    explicit LoopbackServer(httplib::Server& server, std::string host = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // "http://<host>:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

private:
    void start(int port);

    std::unique_ptr<httplib::Server> owned_;
    httplib::Server& server_;
    std::string host_;
    int port_ = -1;
    std::atomic<bool> ended_ = false;
    std::thread thread_;
};

}  // namespace zorvik::test
