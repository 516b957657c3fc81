#pragma once

// The launcher's loopback server (net/loopback_server.h) in the form a test
// fixture wants: serving for the lifetime of the object, ready to accept
// connections when the constructor returns, stopped in the destructor, so a
// failing test never leaves a server behind, and throwing when it can't
// listen, so that a fixture fails at once rather than at its first request.

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/loopback_server.h"

namespace zorvik::test {

class RunningServer {
public:
    // Adds handlers to a server.
    using Routes = net::LoopbackServer::Setup;

    // Serves with a server of its own, to which `routes` adds the handlers
    // before it starts listening on `host` (a loopback address), on `port`
    // or, when it is 0, on one the system picks. Throws std::runtime_error
    // when the port can't be bound.
    explicit RunningServer(const Routes& routes, std::string host = "127.0.0.1", int port = 0);
    // Serves with `server`, which the caller made (a subclass that handles
    // connections its own way) and which must outlive this object. Throws
    // std::runtime_error when no port on `host` can be bound.
    explicit RunningServer(httplib::Server& server, std::string host = "127.0.0.1");

    int port() const { return running_->port(); }
    // "http://<host>:<port>" followed by `path`.
    std::string url(std::string_view path = "") const { return running_->url(path); }

private:
    std::unique_ptr<net::LoopbackServer> running_;
};

}  // namespace zorvik::test
