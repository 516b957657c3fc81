#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "net/memory_sink.h"
#include "support/fake_tracking_server.h"
#include "support/files.h"
#include "support/http_fetch.h"
#include "support/matchers.h"
#include "support/process_helpers.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace zorvik::http {
namespace {

using test::CallbackSink;
using test::FakeTrackingServer;
using test::MatchesPattern;
using test::Response;
using test::RunningServer;
using test::TempDir;
using test::writeFile;

Request get(std::string url, int max_redirects = 0) {
    Request request;
    request.url = std::move(url);
    request.limits.max_redirects = max_redirects;
    return request;
}

Request postApi(const FakeTrackingServer& server) {
    Request request;
    request.method = "POST";
    request.url = server.url() + "/api";
    return request;
}

// A port that nothing listens on: a server's, closed again at once.
int closedPort() {
    return RunningServer([](httplib::Server&) {}).port();
}

TEST(HttpClient, SendsHeadersExactlyAsGivenEachOnceAndTheBodyByteForByte) {
    FakeTrackingServer server;
    Request request = postApi(server);
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"Zorvik-Api-Key", "k"},
                       {"Zorvik-User", ""}};
    request.body = std::string("[1,\0 2]", 7);

    Result<Response> response = test::fetchWhole(request);
    ASSERT_TRUE(response) << response.error().text();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api");
    EXPECT_EQ(seen.body, request.body);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
    // Only what the request names, plus what HTTP/1.1 can't do without.
    std::vector<std::string> expected = {"Host",           "Content-Type", "Accept",
                                         "Zorvik-Api-Key", "Zorvik-User",  "Content-Length"};
    std::ranges::sort(names);
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(seen.headerValues("Zorvik-User"), std::vector<std::string>{""});
    EXPECT_EQ(seen.headerValues("Content-Length"), std::vector<std::string>{"7"});
}

// HTTP/2 has no reason phrase: a status line without one gets the standard
// phrase of its code, and a code without one stays a bare number.
TEST(HttpClient, ReasonPhraseComesFromTheStatusLineAsSent) {
    struct Case {
        int status;
        std::string reason;
        std::string text;
    };
    for (const Case& c : {Case{401, "Unauthorized", "401 Unauthorized"}, Case{401, "Go Away Now", "401 Go Away Now"},
                          Case{200, "Fine", "200 Fine"}, Case{503, "", "503 Service Unavailable"},
                          Case{401, "", "401 Unauthorized"}, Case{599, "", "599"}}) {
        SCOPED_TRACE(c.text);
        FakeTrackingServer server;
        server.answerApiByDefault({c.status, c.reason, "body", false});
        Result<Response> response = test::fetchWhole(postApi(server));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->head.status, c.status);
        EXPECT_EQ(response->head.statusText(), c.text);
        EXPECT_EQ(response->body, "body");
    }
}

// The refusal names the header but never repeats its value, which may be a
// secret.
TEST(HttpClient, RefusesHeadersThatCouldEndTheLine) {
    FakeTrackingServer server;
    struct Case {
        Header header;
        std::string error;
    };
    for (const Case& c :
         {Case{{"Zorvik-Api-Key", "k\r\nX-Injected: 1"}, "header Zorvik-Api-Key holds a line break"},
          Case{{"Zorvik-User", "u\n"}, "header Zorvik-User holds a line break"},
          Case{{"Bad Name", "v"}, "invalid header name \"Bad Name\""}, Case{{"", "v"}, "invalid header name \"\""}}) {
        SCOPED_TRACE(c.error);
        Request request = postApi(server);
        request.headers = {c.header};
        Result<Response> response = test::fetchWhole(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().text(), c.error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsRedirectsAndKeepsOnlyTheFinalHead) {
    RunningServer target([](httplib::Server& s) {
        s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Final", "yes");
            res.set_content("final body", "text/plain");
        });
    });
    RunningServer origin([&](httplib::Server& s) {
        s.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", target.url("/final"));
            res.set_content("moved", "text/plain");
        });
    });

    int heads = 0;
    std::string body;
    CallbackSink sink;
    sink.on_head = [&](const ResponseHead&) -> Result<Next> { return ++heads, Next::more; };
    sink.on_body = [&](std::string_view chunk) -> Result<Next> { return body.append(chunk), Next::more; };
    Result<ResponseHead> head = send(get(origin.url("/start"), 3), sink);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->statusText(), "200 OK");
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(body, "final body");
    auto has = [&](std::string_view name) {
        return std::ranges::any_of(head->headers, [&](const Header& h) { return h.name == name; });
    };
    EXPECT_TRUE(has("X-Final"));
    EXPECT_FALSE(has("Location"));
    EXPECT_EQ(head->content_length, 10);

    Result<Response> redirect = test::fetchWhole(get(origin.url("/start")));
    ASSERT_TRUE(redirect) << redirect.error().text();
    EXPECT_EQ(redirect->head.statusText(), "302 Found");
    EXPECT_EQ(redirect->body, "moved");
}

TEST(HttpClient, StreamsLargeBodiesInChunksAndStopsWhenASinkSaysSo) {
    const std::string payload(3 << 20, 'z');
    RunningServer server([&](httplib::Server& s) {
        s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload, "application/octet-stream");
        });
    });

    std::size_t chunks = 0;
    std::string received;
    CallbackSink all;
    all.on_body = [&](std::string_view chunk) -> Result<Next> { return ++chunks, received.append(chunk), Next::more; };
    Result<ResponseHead> whole = send(get(server.url("/big")), all);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(received, payload);
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(whole->content_length, static_cast<std::int64_t>(payload.size()));

    // A sink's error ends the transfer with that error; its stop ends it
    // with the head, at the head or in the body.
    struct Case {
        const char* name;
        std::size_t failing_after;
        Next at_head;
        std::size_t stopping_after;
    };
    const Case cases[] = {
        {"fails in the body", 100000, Next::more, payload.size()},
        {"stops in the body", payload.size(), Next::more, 100000},
        {"stops at the head", payload.size(), Next::stop, payload.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t taken = 0;
        CallbackSink sink;
        sink.on_head = [&](const ResponseHead&) -> Result<Next> { return c.at_head; };
        sink.on_body = [&](std::string_view chunk) -> Result<Next> {
            taken += chunk.size();
            if (taken >= c.failing_after) return fail(ErrorKind::bad_data, "enough");
            return taken >= c.stopping_after ? Next::stop : Next::more;
        };
        Result<ResponseHead> ended = send(get(server.url("/big")), sink);
        if (c.failing_after < payload.size()) {
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error(), Error(ErrorKind::bad_data, "enough"));
        } else {
            ASSERT_TRUE(ended) << ended.error().text();
            EXPECT_EQ(ended->status, 200);
        }
        EXPECT_LT(taken, payload.size());
        if (c.at_head == Next::stop) {
            EXPECT_EQ(taken, 0u);
        }
    }

    bool body_seen = false;
    CallbackSink refusing;
    refusing.on_head = [](const ResponseHead&) -> Result<Next> { return fail(ErrorKind::refused, "refused"); };
    refusing.on_body = [&](std::string_view) -> Result<Next> { return body_seen = true, Next::more; };
    Result<ResponseHead> refused = send(get(server.url("/big")), refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorKind::refused, "refused"));
    EXPECT_FALSE(body_seen);
}

// A memory sink keeps at most its cap, failing or keeping the beginning past
// it, and reads the body of other statuses than 200 only when asked to.
TEST(HttpClient, MemorySinkKeepsAtMostItsCap) {
    const std::string payload(1 << 20, 'm');
    RunningServer server([&](httplib::Server& s) {
        s.Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload, "application/octet-stream");
        });
        s.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(payload, "text/plain");
        });
    });
    struct Case {
        const char* name;
        const char* path;
        std::size_t cap;
        Overflow overflow;
        BodyOf body_of;
        std::string error;
        std::string body;
        bool truncated;
    };
    const Case cases[] = {
        {"within the cap", "/ok", payload.size(), Overflow::fail, BodyOf::ok, "", payload, false},
        {"past the cap, failing", "/ok", 1000, Overflow::fail, BodyOf::ok, "answer larger than 1000 bytes", "", false},
        {"past the cap, keeping the beginning", "/ok", 1000, Overflow::keep_beginning, BodyOf::ok, "",
         payload.substr(0, 1000), true},
        {"another status, unread", "/missing", payload.size(), Overflow::fail, BodyOf::ok, "", "", false},
        {"another status, read", "/missing", payload.size(), Overflow::fail, BodyOf::every_status, "", payload, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySink sink(c.cap, c.overflow, c.body_of);
        Result<ResponseHead> head = send(get(server.url(c.path)), sink);
        if (!c.error.empty()) {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error(), Error(ErrorKind::bad_data, c.error));
            continue;
        }
        ASSERT_TRUE(head) << head.error().text();
        EXPECT_EQ(head->status, std::string_view(c.path) == "/ok" ? 200 : 404);
        EXPECT_TRUE(sink.body() == c.body) << sink.body().size() << " bytes kept";
        EXPECT_EQ(sink.truncated(), c.truncated);
    }
}

TEST(HttpClient, HeadIsDeliveredForAnEmptyBody) {
    RunningServer server([](httplib::Server& s) {
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    });
    int heads = 0;
    CallbackSink sink;
    sink.on_head = [&](const ResponseHead& h) -> Result<Next> {
        ++heads;
        if (h.status != 204) return fail("not the empty answer");
        return Next::more;
    };
    Result<ResponseHead> head = send(get(server.url("/empty")), sink);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(head->statusText(), "204 No Content");
}

TEST(HttpClient, GivesUpOnAServerThatNeverAnswers) {
    FakeTrackingServer server;
    FakeTrackingServer::Answer never;
    never.stall = true;
    server.answerApiByDefault(never);
    Request request = postApi(server);
    request.limits.stall_timeout = std::chrono::seconds(1);
    Result<Response> response = test::fetchWhole(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "transfer stalled: fewer than 1024 bytes in 1000 ms");
    EXPECT_EQ(response.error().kind(), ErrorKind::timeout);
}

TEST(HttpClient, TransportFailuresCarryCurlsText) {
    const int port = closedPort();
    Result<Response> refused = test::fetchWhole(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused);
    // The time the attempt took is the one part of the text that varies.
    EXPECT_THAT(refused.error().text(),
                MatchesPattern("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) +
                               " after [0-9]+ ms: Couldn't connect to server"));
    EXPECT_EQ(refused.error().kind(), ErrorKind::network);
}

TEST(HttpClient, OnlyWebAddressesWithASchemeAreFetched) {
    FakeTrackingServer server;
    TempDir dir;
    writeFile(dir / "secret", "local file");
    struct Case {
        std::string url;
        std::string error;
    };
    // Without a scheme libcurl would guess http and reach the server.
    for (const Case& c :
         {Case{"127.0.0.1:" + std::to_string(server.port()) + "/api", "Unsupported URL scheme"},
          Case{"nosuch", "Bad scheme"}, Case{"file://" + (dir / "secret").string(), "No host part in the URL"}}) {
        SCOPED_TRACE(c.url);
        Result<Response> response = test::fetchWhole(get(c.url));
        ASSERT_FALSE(response) << response->body;
        EXPECT_EQ(response.error().text(), c.error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HttpsOnlyAllowsPlainHttpOnlyOnLoopbackNames) {
    // 127.0.0.2 is on the loopback interface but is not one of the names
    // that the rule lets through, so it stands in for a remote http host.
    RunningServer remote(
        [](httplib::Server& s) {
            s.Get("/",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("remote", "text/plain"); });
        },
        "127.0.0.2");
    RunningServer local([&](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("local", "text/plain"); });
        s.Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(remote.url("/")); });
    });

    const std::string kRule = "only https is allowed, or plain http to this computer's loopback address";
    struct Case {
        std::string url;
        bool https_only;
        std::string body;   // when fetched
        std::string error;  // empty: fetched
    };
    const Case cases[] = {
        {local.url("/"), true, "local", ""},
        {remote.url("/"), false, "remote", ""},
        {remote.url("/"), true, "", "refused " + remote.url("/") + ": " + kRule},
        {local.url("/away"), false, "remote", ""},
        {local.url("/away"), true, "", "refused a redirect to " + remote.url("/") + ": " + kRule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + (c.https_only ? " https only" : ""));
        Request request = get(c.url, 2);
        request.limits.https_only = c.https_only;
        Result<Response> response = test::fetchWhole(request);
        if (c.error.empty()) {
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->body, c.body);
        } else {
            ASSERT_FALSE(response) << response->body;
            EXPECT_EQ(response.error().text(), c.error);
            EXPECT_EQ(response.error().kind(), ErrorKind::refused);
        }
    }
}

// libcurl sends the request's own headers to wherever a redirect points;
// same_origin_redirects keeps them within the scheme, host and port that the
// request was sent to.
TEST(HttpClient, SameOriginRedirectsRefuseEveryOtherOriginBeforeSendingThere) {
    std::mutex mutex;
    // "<Host header> <path>" of every request that carried the key.
    std::vector<std::string> keys_received;
    std::string redirect_target;
    auto routes = [&](httplib::Server& s) {
        s.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
            if (req.get_header_value("Zorvik-Api-Key") == "secret") {
                std::lock_guard lock(mutex);
                keys_received.push_back(req.get_header_value("Host") + " " + req.path);
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.Get("/final",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
        s.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_redirect(redirect_target, 307);
        });
    };
    RunningServer home(routes);
    RunningServer other_port(routes);
    RunningServer other_host(routes, "127.0.0.2");
    const std::string home_host = "127.0.0.1:" + std::to_string(home.port());

    const std::string kRule = "this request's headers may go to its own origin only";
    struct Case {
        std::string target;
        bool same_origin_redirects;
        // Where the key arrived after the first request, when followed.
        std::string reached;
        std::string error;  // empty: followed
    };
    const std::string localhost = "http://localhost:" + std::to_string(home.port()) + "/final";
    const Case cases[] = {
        {other_host.url("/final"), false, "127.0.0.2:" + std::to_string(other_host.port()) + " /final", ""},
        {other_port.url("/final"), false, "127.0.0.1:" + std::to_string(other_port.port()) + " /final", ""},
        {home.url("/final"), true, home_host + " /final", ""},
        {other_host.url("/final"), true, "", "refused a redirect to " + other_host.url("/final") + ": " + kRule},
        {other_port.url("/final"), true, "", "refused a redirect to " + other_port.url("/final") + ": " + kRule},
        // The same server under another name is another origin too.
        {localhost, true, "", "refused a redirect to " + localhost + ": " + kRule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + (c.same_origin_redirects ? " same origin only" : ""));
        {
            std::lock_guard lock(mutex);
            keys_received.clear();
            redirect_target = c.target;
        }
        Request request = get(home.url("/to"), 2);
        request.headers = {{"Zorvik-Api-Key", "secret"}};
        request.limits.same_origin_redirects = c.same_origin_redirects;
        Result<Response> response = test::fetchWhole(request);
        if (c.error.empty()) {
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->body, "final");
        } else {
            ASSERT_FALSE(response) << response->body;
            EXPECT_EQ(response.error().text(), c.error);
            EXPECT_EQ(response.error().kind(), ErrorKind::refused);
        }
        std::vector<std::string> expected = {home_host + " /to"};
        if (!c.reached.empty()) expected.push_back(c.reached);
        std::lock_guard lock(mutex);
        EXPECT_EQ(keys_received, expected);
    }
}

// nghttpd speaks only HTTP/2, over TLS: its status lines carry no reason
// phrase, so the standard one for the code takes its place. Its certificate
// is made here and trusted through trusted_ca_file; without that, the
// certificate check still refuses it.
TEST(HttpClient, AnHttp2OnlyServerGetsTheStandardReasonPhrases) {
#ifdef _WIN32
    GTEST_SKIP() << "Debian's nghttpd is a Linux program";
#else
    TempDir dir;
    const std::string key = (dir.path() / "key.pem").string();
    const std::string cert = (dir.path() / "cert.pem").string();
    ASSERT_TRUE(test::commandOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>&1"));
    std::filesystem::create_directories(dir.path() / "docs");
    writeFile(dir.path() / "docs" / "hello.txt", "hello over h2");
    const int port = closedPort();
    test::Program server("/usr/sbin/nghttpd", {"--address=127.0.0.1", "--htdocs=" + (dir.path() / "docs").string(),
                                               std::to_string(port), key, cert});
    const std::string base = "https://localhost:" + std::to_string(port);
    auto trusted = [&](const std::string& path) {
        Request request = get(base + path);
        request.trusted_ca_file = cert;
        return request;
    };
    ASSERT_TRUE(test::eventually([&] { return test::fetchWhole(trusted("/hello.txt")).has_value() || server.ended(); }))
        << server.output();
    ASSERT_FALSE(server.ended()) << server.output();

    struct Case {
        std::string path;
        long status;
        std::string text;
    };
    for (const Case& c : {Case{"/hello.txt", 200, "200 OK"}, Case{"/missing", 404, "404 Not Found"}}) {
        SCOPED_TRACE(c.path);
        Result<Response> response = test::fetchWhole(trusted(c.path));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->head.status, c.status);
        EXPECT_EQ(response->head.reason, "");
        EXPECT_EQ(response->head.statusText(), c.text);
        if (c.status == 200) {
            EXPECT_EQ(response->body, "hello over h2");
        }
    }

    Result<Response> unchecked = test::fetchWhole(get(base + "/hello.txt"));
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().kind(), ErrorKind::refused) << unchecked.error().text();
#endif
}

}  // namespace
}  // namespace zorvik::http
