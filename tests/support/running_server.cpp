#include "support/running_server.h"

#include <stdexcept>

namespace zorvik::test {
namespace {

std::unique_ptr<net::LoopbackServer> started(Result<std::unique_ptr<net::LoopbackServer>> server) {
    if (!server) throw std::runtime_error("loopback server: " + server.error().text());
    return std::move(*server);
}

}  // namespace

RunningServer::RunningServer(const Routes& routes, std::string host, int port)
    : running_(started(net::LoopbackServer::start(host, port, routes))) {}

RunningServer::RunningServer(httplib::Server& server, std::string host)
    : running_(started(net::LoopbackServer::start(server, host, 0))) {}

}  // namespace zorvik::test
