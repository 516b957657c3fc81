// The loopback transport under load it should shrug off: bodies far larger
// than any call, from clients without the token, and connections that hold
// on without finishing a request.

#include "shell/page_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
// cpp-httplib brings the system's socket headers (Winsock on Windows).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "shell/bind.h"
#include "support/http_fetch.h"
#include "support/process_helpers.h"
#include "support/raw_connection.h"

namespace zorvik::shell {
namespace {

using test::RawConnection;

// Starts the peak resident size afresh from the current size, where the
// system allows it ("5": Linux 4.0 and later).
void restartPeakResidentSize() {
#ifndef _WIN32
    std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

// The peak resident size of this process in bytes; none where it can't be
// read (Windows: the refusal is checked, the size is not).
std::optional<long long> peakResidentSize() {
#ifdef _WIN32
    return std::nullopt;
#else
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return std::nullopt;
#endif
}

class LoopbackTransport : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.bind("T.Count", makeBinding<>("T.Count", [this] { return ++calls; }));
        Result<std::string> address = server.listen();
        ASSERT_TRUE(address) << address.error().text();
        // "http://127.0.0.1:<port>/?token=<token>"
        const std::string& text = *address;
        std::size_t colon = text.rfind(':');
        port = std::stoi(text.substr(colon + 1));
        token = text.substr(text.find("token=") + 6);
        serving = std::thread([this] { server.run(); });
    }

    void TearDown() override {
        stopping = true;
        server.stop();
        if (serving.joinable()) serving.join();
        for (std::thread& helper : helpers) helper.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path + "?token=" + token;
    }

    // One call of the page, as bridge.js sends it.
    Result<test::Response> call(int id) {
        http::Request request;
        request.method = "POST";
        request.url = url("/call");
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"type":"call","id":)" + std::to_string(id) + R"(,"name":"T.Count","args":[]})";
        // A call that waits this long for its answer is one the page has lost.
        request.limits.stall_timeout = std::chrono::seconds(10);
        return test::fetchWhole(request);
    }

    Runtime runtime;
    PageServer server{runtime, "", ""};
    std::thread serving;
    // Threads of a test, joined once the server has stopped, however the
    // test ended.
    std::vector<std::thread> helpers;
    std::atomic<bool> stopping{false};
    // What the page's event stream received, and connections that never
    // finish a request; shared with the helper threads.
    std::string events;
    std::mutex events_mutex;
    std::vector<std::unique_ptr<RawConnection>> slow;
    int port = 0;
    std::string token;
    std::atomic<int> calls{0};
};

// Bodies of 100 MB: refused (without the token) before a byte of them is
// read, or cut off at the call limit (with it); the process does not grow by
// anything like their size, and the server answers the page afterwards.
TEST_F(LoopbackTransport, HugeBodiesAreRefusedWithoutBeingHeld) {
    constexpr std::size_t kBody = 100u << 20;
    const std::string chunk(64u << 10, 'x');
    std::string chunked_frame = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
    struct Case {
        std::string name;
        std::string head;
        bool chunked;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"no token, with its length",
         "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n", false,
         "HTTP/1.1 403"},
        {"wrong token, chunked",
         "POST /call?token=0000 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", true,
         "HTTP/1.1 403"},
        {"token, chunked past the call limit",
         "POST /call?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         true, "HTTP/1.1 413"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartPeakResidentSize();
        std::optional<long long> before = peakResidentSize();

        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(c.head));
        std::size_t sent = 0;
        while (sent < kBody && connection.send(c.chunked ? chunked_frame : chunk)) sent += chunk.size();
        std::string answer = connection.receiveAll();

        // The server stopped reading long before the end: what it never read
        // stays in the sockets' buffers, a few MB at most.
        EXPECT_LT(sent, kBody / 2);
        // The answer may be lost to the reset of a connection closed unread.
        if (!answer.empty()) {
            EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
        }
        std::optional<long long> after = peakResidentSize();
        if (before && after) {
            EXPECT_LT(*after - *before, 30ll << 20) << "grew from " << *before << " to " << *after;
        }
    }
    EXPECT_EQ(calls.load(), 0);

    Result<test::Response> still = call(1);
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_EQ(still->head.status, 204);
    EXPECT_TRUE(test::eventually([&] { return calls.load() == 1; }));
}

// Only the page's own requests are served: the token, sent to the server's
// own address, from the page's origin when one is named, and a call of the
// bridge's type. Another site's page can send a text/plain or form POST
// without asking first, and a rebinding page reaches the port under a name
// of its own.
TEST_F(LoopbackTransport, OnlyThePagesOwnRequestsAreServed) {
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string wrong_token(token.size(), token[0] == '0' ? '1' : '0');
    const std::string body = R"({"type":"call","id":1,"name":"T.Count","args":[]})";
    struct Case {
        std::string name;
        std::string method_and_target;
        std::string headers;
        std::string status;
    };
    const std::string call = "POST /call?token=" + token;
    const std::string json = "Content-Type: application/json\r\n";
    const std::vector<Case> cases = {
        {"the bridge's call", call, "Host: " + own + "\r\nOrigin: http://" + own + "\r\n" + json, "204"},
        {"a call without an origin", call, "Host: " + own + "\r\n" + json, "204"},
        {"a call with its type's parameter", call,
         "Host: " + own + "\r\nContent-Type: Application/JSON; charset=utf-8\r\n", "204"},
        {"the page", "GET /?token=" + token, "Host: " + own + "\r\n", "200"},
        {"text/plain from another site", call,
         "Host: " + own + "\r\nOrigin: http://evil\r\nContent-Type: text/plain\r\n", "403"},
        {"another site's origin", call, "Host: " + own + "\r\nOrigin: http://evil\r\n" + json, "403"},
        {"another port's origin", call,
         "Host: " + own + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n" + json, "403"},
        {"the page's origin, text/plain", call,
         "Host: " + own + "\r\nOrigin: http://" + own + "\r\nContent-Type: text/plain\r\n", "415"},
        {"a form", call, "Host: " + own + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "415"},
        {"no type", call, "Host: " + own + "\r\n", "415"},
        {"a rebinding name", call, "Host: evil.example:" + std::to_string(port) + "\r\n" + json, "403"},
        {"localhost", call, "Host: localhost:" + std::to_string(port) + "\r\n" + json, "403"},
        {"another port", call, "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n" + json, "403"},
        {"no host", call, json, "403"},
        {"the page under a rebinding name", "GET /?token=" + token,
         "Host: evil.example:" + std::to_string(port) + "\r\n", "403"},
        {"a token of the same length", "POST /call?token=" + wrong_token,
         "Host: " + own + "\r\nOrigin: http://" + own + "\r\n" + json, "403"},
    };
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        std::string head = c.method_and_target + " HTTP/1.1\r\n" + c.headers;
        if (c.method_and_target.starts_with("POST")) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        ASSERT_TRUE(connection.send(head + "\r\n" + (c.method_and_target.starts_with("POST") ? body : "")));
        std::string answer = connection.receiveAll();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer.substr(0, 200);
        if (c.status == "204") ++served;
    }
    EXPECT_TRUE(test::eventually([&] { return calls.load() == served; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), served) << "a refused call reached the back end";
}

// Ten connections that keep sending a header line now and then, never
// finishing their request, while the page's event stream is open too: the
// page's calls are still answered, and their replies reach the page.
TEST_F(LoopbackTransport, CallsAreAnsweredWhileSlowConnectionsHoldOn) {
    auto eventsHold = [&](std::string_view text) {
        std::lock_guard lock(events_mutex);
        return events.find(text) != std::string::npos;
    };
    helpers.emplace_back([&] {
        http::Request request;
        request.url = url("/events");
        test::CallbackSink sink;
        sink.on_body = [&](std::string_view chunk) -> Result<http::Next> {
            std::lock_guard lock(events_mutex);
            events.append(chunk);
            return http::Next::more;
        };
        (void)http::send(request, sink);  // ends when the server stops
    });
    // The event waits for the stream to connect, so its arrival shows that
    // the stream is open and holds its connection.
    runtime.emit("ready");
    ASSERT_TRUE(test::eventually([&] { return eventsHold(R"("name":"ready")"); }));

    for (int i = 0; i < 10; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("POST /call?token=" + token + " HTTP/1.1\r\n"));
    }
    helpers.emplace_back([&] {
        while (!stopping) {
            for (auto& connection : slow) (void)connection->send("X-Slow: 1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    constexpr int kCalls = 5;
    for (int id = 1; id <= kCalls; ++id) {
        SCOPED_TRACE(id);
        Result<test::Response> answered = call(id);
        ASSERT_TRUE(answered) << answered.error().text();
        EXPECT_EQ(answered->head.status, 204);
    }
    EXPECT_TRUE(test::eventually([&] { return eventsHold(R"("id":5)"); }));
    EXPECT_EQ(calls.load(), kCalls);
    // The slow connections were still open all along.
    for (auto& connection : slow) EXPECT_TRUE(connection->send("X-Slow: 1\r\n"));
}

}  // namespace
}  // namespace zorvik::shell
