#include "support/loopback_server.h"

#include <stdexcept>
#include <utility>

namespace zorvik::test {

LoopbackServer::LoopbackServer(const Routes& routes, std::string host, int port)
    : owned_(std::make_unique<httplib::Server>()), server_(*owned_), host_(std::move(host)) {
    if (routes) routes(server_);
    start(port);
}

LoopbackServer::LoopbackServer(httplib::Server& server, std::string host) : server_(server), host_(std::move(host)) {
    start(0);
}

void LoopbackServer::start(int port) {
    if (port == 0) {
        port_ = server_.bind_to_any_port(host_);
    } else if (server_.bind_to_port(host_, port)) {
        port_ = port;
    }
    if (port_ <= 0)
        throw std::runtime_error("loopback server: cannot bind " +
                                 (port == 0 ? "a port" : "port " + std::to_string(port)) + " on " + host_);
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        ended_ = true;
    });
    // stop() before the accept loop runs would be lost, and the loop would
    // then wait forever; the loop is entered at once, or ends at once.
    while (!server_.is_running() && !ended_) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
    server_.stop();
    thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

}  // namespace zorvik::test
