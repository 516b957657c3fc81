// The loopback server that the sign-in callback, the page server and the
// tests' services share: its bound on connections served at once, and what
// stopping does about a connection still being answered.

#include "net/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/gate.h"

namespace zorvik::net {
namespace {

using namespace std::chrono_literals;

// GET /hold waits at the gate; GET /quick answers at once.
std::unique_ptr<LoopbackServer> serve(test::Gate& gate, ServeLimits limits) {
    Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::start(
        "127.0.0.1", 0,
        [&gate](httplib::Server& routes) {
            routes.Get("/hold", [&gate](const httplib::Request&, httplib::Response& response) {
                gate.arrive();
                response.set_content("held", "text/plain");
            });
            routes.Get("/quick", [](const httplib::Request&, httplib::Response& response) {
                response.set_content("quick", "text/plain");
            });
        },
        limits);
    EXPECT_TRUE(server) << server.error().text();
    return server ? std::move(*server) : nullptr;
}

std::future<int> get(const LoopbackServer& server, const std::string& path) {
    return std::async(std::launch::async, [port = server.port(), path] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        auto answer = client.Get(path);
        return answer ? answer->status : 0;
    });
}

TEST(LoopbackServer, AConnectionBeyondTheBoundWaitsUntilOneEnds) {
    test::Gate gate;
    std::unique_ptr<LoopbackServer> server = serve(gate, {.connections = 1});
    ASSERT_TRUE(server);
    std::future<int> held = get(*server, "/hold");
    gate.waitArrived();
    std::future<int> quick = get(*server, "/quick");
    EXPECT_EQ(quick.wait_for(500ms), std::future_status::timeout) << "served beside the held connection";
    gate.open();
    EXPECT_EQ(held.get(), 200);
    EXPECT_EQ(quick.get(), 200);
}

TEST(LoopbackServer, WithinTheBoundAHeldConnectionHoldsUpNoOther) {
    test::Gate gate;
    std::unique_ptr<LoopbackServer> server = serve(gate, {.connections = 2});
    ASSERT_TRUE(server);
    std::future<int> held = get(*server, "/hold");
    gate.waitArrived();
    EXPECT_EQ(get(*server, "/quick").get(), 200);
    gate.open();
    EXPECT_EQ(held.get(), 200);
}

TEST(LoopbackServer, StoppingWaitsForAConnectionOrLeavesItToFinish) {
    for (ServeLimits::OnStop on_stop : {ServeLimits::OnStop::wait, ServeLimits::OnStop::leave}) {
        const bool waits = on_stop == ServeLimits::OnStop::wait;
        SCOPED_TRACE(waits ? "wait" : "leave");
        test::Gate gate;
        std::unique_ptr<LoopbackServer> server = serve(gate, {.on_stop = on_stop});
        ASSERT_TRUE(server);
        std::future<int> held = get(*server, "/hold");
        gate.waitArrived();
        std::atomic<bool> stopped = false;
        std::future<void> stopping = std::async(std::launch::async, [&] {
            server.reset();
            stopped = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(stopped.load(), !waits);
        gate.open();
        stopping.get();
        EXPECT_EQ(held.get(), 200) << "the connection being answered is answered";
    }
}

TEST(LoopbackServer, APortInUseFailsWithTheAddress) {
    // cpp-httplib would share the port (SO_REUSEPORT) but for this.
    auto exclusive = [](httplib::Server& server) {
        server.set_socket_options(
            [](socket_t socket) { platform::keepAddressExclusive(static_cast<std::intptr_t>(socket)); });
    };
    Result<std::unique_ptr<LoopbackServer>> first = LoopbackServer::start("127.0.0.1", 0, exclusive);
    ASSERT_TRUE(first) << first.error().text();
    const int port = (*first)->port();
    Result<std::unique_ptr<LoopbackServer>> second = LoopbackServer::start("127.0.0.1", port, exclusive);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "cannot listen on 127.0.0.1 port " + std::to_string(port));
}

}  // namespace
}  // namespace zorvik::net
