// The loopback server that the sign-in callback, the page server and the
// tests' services share: its bound on connections served at once, the time
// limit on each request, the answer when no thread can be started, and what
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

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/gate.h"
#include "support/process_helpers.h"
#include "support/raw_connection.h"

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

// A client that sends its request a byte at a time, each well within the
// read time-out, is dropped at the request's time limit all the same; one
// that sends nothing is dropped at the idle time-out, as before.
TEST(LoopbackServer, ARequestThatArrivesSlowlyIsDroppedAtItsTimeLimit) {
    test::Gate gate;
    std::unique_ptr<LoopbackServer> server = serve(gate, {.request_time = 1s});
    ASSERT_TRUE(server);
    test::RawConnection dripping(server->port());
    ASSERT_TRUE(dripping.connected());
    const auto start = std::chrono::steady_clock::now();
    bool open = dripping.send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    while (open && std::chrono::steady_clock::now() - start < 8s) {
        std::this_thread::sleep_for(200ms);
        open = dripping.send("X");
    }
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(open) << "still open after 8 s";
    EXPECT_LT(held, 4s);
    // The library answers a head cut short as malformed.
    EXPECT_THAT(dripping.receiveAll(), ::testing::StartsWith("HTTP/1.1 400"));
    EXPECT_EQ(get(*server, "/quick").get(), 200);
}

#ifndef _WIN32
// A server in a child process under a user of its own whose process limit
// leaves no thread for a connection: each connection is answered 503 at once,
// one that sends nothing holds up none after it, and the process lives on.
// The limit binds only users other than root, and only root can become one.
TEST(LoopbackServer, AConnectionWithoutAThreadIsAnsweredBusy) {
    if (std::optional<std::string> why = test::whyNoChildAsAnotherUser()) GTEST_SKIP() << *why;
    int port_pipe[2];
    int done_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(done_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(done_pipe[1]);
        // A user no other process has: the limit counts this process and
        // the server's accepting thread, and nothing more can start.
        if (!test::becomeAnotherUserWithProcessLimit(2)) ::_exit(2);
        auto server = LoopbackServer::start("127.0.0.1", 0, [](httplib::Server& routes) {
            routes.Get("/quick", [](const httplib::Request&, httplib::Response& response) {
                response.set_content("quick", "text/plain");
            });
        });
        if (!server) ::_exit(3);
        const int port = (*server)->port();
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
        char end = 0;
        (void)::read(done_pipe[0], &end, 1);
        server->reset();
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(done_pipe[0]);
    int port = 0;
    ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(port_pipe[0]);

    test::RawConnection silent(port);
    ASSERT_TRUE(silent.connected());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        test::RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        (void)connection.send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_THAT(connection.receiveAll(), ::testing::StartsWith("HTTP/1.1 503"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "held up by the silent connection";
    EXPECT_THAT(silent.receiveAll(), ::testing::StartsWith("HTTP/1.1 503"));

    ::close(done_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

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
