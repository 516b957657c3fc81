#include "zorvik_login/api_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_tracking_server.h"
#include "support/log_capture.h"
#include "support/running_server.h"

namespace zorvik {
namespace {

using test::FakeTrackingServer;
using test::LogCapture;
using test::RunningServer;

constexpr std::string_view kQuery = R"([{"action": "query_server_information"}])";

FakeTrackingServer::Answer ok(std::string body) { return {200, "OK", std::move(body), false}; }

Credentials account(const FakeTrackingServer& server, std::string suffix = "") {
    return Credentials{"key-1", "user-1", server.url() + suffix};
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ApiClient, BothCallsSendTheFixedQueryWithTheFourHeadersOnce) {
    FakeTrackingServer server;
    server.answerApi("user-1", "key-1", ok("[{}]"));
    Credentials credentials = account(server);
    ASSERT_TRUE(CheckCredentials(&credentials));
    ASSERT_TRUE(GetServerInformation(&credentials));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api");
        EXPECT_EQ(request.body, kQuery);
        EXPECT_EQ(request.body.size(), 40u);
        for (auto [name, value] :
             {std::pair{"Content-Type", "application/json"}, std::pair{"Accept", "application/json"},
              std::pair{"Zorvik-Api-Key", "key-1"}, std::pair{"Zorvik-User", "user-1"}}) {
            SCOPED_TRACE(name);
            int count = 0;
            for (const auto& [sent_name, sent_value] : request.headers) {
                if (!std::ranges::equal(sent_name, std::string_view(name), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                    }))
                    continue;
                ++count;
                EXPECT_EQ(sent_name, name);
                EXPECT_EQ(sent_value, value);
            }
            EXPECT_EQ(count, 1);
        }
    }
}

TEST(ApiClient, EmptyUserAndKeyAreSentAsEmptyHeaders) {
    FakeTrackingServer server;
    Credentials credentials{"", "", server.url()};
    Status status = CheckCredentials(&credentials);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "bad status: 401 Unauthorized");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headerValues("Zorvik-Api-Key"), std::vector<std::string>{""});
    EXPECT_EQ(requests[0].headerValues("Zorvik-User"), std::vector<std::string>{""});
}

TEST(ApiClient, EveryTrailingSlashGoesBeforeApiIsAppended) {
    FakeTrackingServer server;
    server.answerApiByDefault(ok("[]"));
    struct Case {
        std::string suffix;
        std::string target;
    };
    for (const Case& c : {Case{"", "/api"}, Case{"/", "/api"}, Case{"//", "/api"}, Case{"///", "/api"},
                          Case{"/api", "/api/api"}, Case{"/base/", "/base/api"}}) {
        SCOPED_TRACE("server url ending in \"" + c.suffix + "\"");
        LogCapture log;
        Credentials credentials = account(server, c.suffix);
        (void)CheckCredentials(&credentials);
        EXPECT_EQ(server.requests().back().target, c.target);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"check credentials at api: " + server.url() + c.target});
    }
}

TEST(ApiClient, CheckCredentialsDecidesOnTheBodyOfA200) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"empty list", "[]", ""},
        {"list of an empty object", "[{}]", ""},
        {"empty object", "{}", ""},
        {"empty body", "", ""},
        {"html page", "<html><body>hello</body></html>", ""},
        {"null", "null", ""},
        {"number", "42", ""},
        {"object cut short", R"({"exception": "X")", ""},
        {"list holding an error object", R"([{"exception": "X"}])", ""},
        {"exception and content", R"({"exception": "X", "content": "Y"})", "zorvik server reported error: X Y"},
        {"exception only", R"({"exception": "X"})", "zorvik server reported error: X"},
        {"content before exception", R"({"content": "Y", "exception": "X"})", "zorvik server reported error: X Y"},
        {"null exception still counts", R"({"exception": null})", "zorvik server reported error: null"},
        {"values that are not text", R"({"exception": 42, "content": {"a": [1, true]}})",
         R"(zorvik server reported error: 42 {"a":[1,true]})"},
        {"only the first value is read", R"( {"exception": "X"} {"exception": "Z"} trailing)",
         "zorvik server reported error: X"},
        {"deep nesting in a list", nested(100000), ""},
        {"deep nesting under exception", R"({"exception": )" + nested(100000) + "}", ""},
        {"huge list", "[" + std::string(20 << 20, ' ') + "]", ""},
        {"huge object", R"({"exception": ")" + std::string(20 << 20, 'x') + "\"}",
         "zorvik server reported error in unexpected format"},
    };
    FakeTrackingServer server;
    Credentials credentials = account(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.answerApi("user-1", "key-1", ok(c.body));
        Status status = CheckCredentials(&credentials);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << status.error().text();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.error);
        }
    }
}

TEST(ApiClient, GetServerInformationTakesTheFirstElementOfANonEmptyList) {
    constexpr const char* kUnexpected = "zorvik server reported error in unexpected format";
    struct Case {
        std::string name;
        std::string body;
        std::string api_url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"two elements", R"([{"config": {"api_url": "A"}}, {"config": {"api_url": "B"}}])", "A", ""},
        {"other members ignored", R"([{"x": 1, "config": {"api_url": "A", "y": [2]}}] trailing)", "A", ""},
        {"empty element", "[{}]", "", ""},
        {"null element", "[null]", "", ""},
        {"null config", R"([{"config": null}])", "", ""},
        {"null api_url", R"([{"config": {"api_url": null}}])", "", ""},
        {"empty list", "[]", "", kUnexpected},
        {"object", "{}", "", kUnexpected},
        {"error object", R"({"exception": "X", "content": "Y"})", "", kUnexpected},
        {"null", "null", "", kUnexpected},
        {"empty body", "", "", kUnexpected},
        {"not JSON", "<html></html>", "", kUnexpected},
        {"list cut short", R"([{"config": {"api_url": "A"}})", "", kUnexpected},
        {"element not an object", "[1]", "", kUnexpected},
        {"config not an object", R"([{"config": "A"}])", "", kUnexpected},
        {"api_url not a text", R"([{"config": {"api_url": 5}}])", "", kUnexpected},
        {"a later element of the wrong kind", R"([{"config": {"api_url": "A"}}, 7])", "", kUnexpected},
        {"deep nesting", "[" + nested(100000) + "]", "", kUnexpected},
        {"huge list", R"([{"config": {"api_url": "A"}})" + std::string(20 << 20, ' ') + "]", "", kUnexpected},
    };
    FakeTrackingServer server;
    Credentials credentials = account(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.answerApi("user-1", "key-1", ok(c.body));
        Result<ServerInformation> information = GetServerInformation(&credentials);
        if (c.error.empty()) {
            ASSERT_TRUE(information) << information.error().text();
            EXPECT_EQ(information->Config.ApiUrl, c.api_url);
        } else {
            ASSERT_FALSE(information);
            EXPECT_EQ(information.error().text(), c.error);
        }
    }
}

// Anyone on the path to a plain http server off this computer could write
// its answer; 127.0.0.2 stands in for such a server, since the client does
// not count it as loopback.
TEST(ApiClient, APlainHttpServerNamesADistributionServiceOnItsOwnHostOnly) {
    std::mutex mutex;
    std::string answer;
    RunningServer server(
        [&](httplib::Server& s) {
            s.Post("/api", [&](const httplib::Request&, httplib::Response& res) {
                std::lock_guard lock(mutex);
                res.set_content(answer, "application/json");
            });
        },
        "127.0.0.2");
    const Credentials credentials{"key-of-user-1", "user-1", server.url()};
    struct Case {
        std::string api_url;
        bool kept;
    };
    const Case cases[] = {
        {"https://127.0.0.2/api/v1", true},
        {server.url("/mirror/api/v1"), true},
        {"https://127.0.0.1/api/v1", false},
        {"https://127.0.0.2.elsewhere.example/api/v1", false},
        {"https://127.0.0.2@elsewhere.example/api/v1", false},
        {"127.0.0.2/api/v1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api_url);
        {
            std::lock_guard lock(mutex);
            answer = R"([{"config": {"api_url": ")" + c.api_url + R"("}}])";
        }
        LogCapture log;
        Result<ServerInformation> information = GetServerInformation(&credentials);
        ASSERT_TRUE(information) << information.error().text();
        EXPECT_EQ(information->Config.ApiUrl, c.kept ? c.api_url : "");
        const std::string why = "Not using the distribution service " + c.api_url + " that the tracking server " +
                                server.url() +
                                " names: a tracking server reached over plain http may name a service on its own "
                                "host only";
        EXPECT_EQ(std::ranges::count(log.lines(), why), c.kept ? 0 : 1) << log.text();
        EXPECT_EQ(log.text().find(credentials.ApiKey), std::string::npos);
    }
}

TEST(ApiClient, AnyOtherStatusIsABadStatusWithTheStatusLineAsSent) {
    FakeTrackingServer server;
    server.answerApi("user-1", "key-1", {403, "No Entry Here", "[]", false});
    server.answerApi("user-2", "key-2", {500, "", "[]", false});
    struct Case {
        Credentials credentials;
        std::string error;
    };
    for (const Case& c : {Case{{"wrong", "user-1", server.url()}, "bad status: 401 Unauthorized"},
                          Case{{"key-1", "user-1", server.url()}, "bad status: 403 No Entry Here"},
                          Case{{"key-2", "user-2", server.url()}, "bad status: 500 Internal Server Error"}}) {
        SCOPED_TRACE(c.error);
        Status checked = CheckCredentials(&c.credentials);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), c.error);
        EXPECT_EQ(checked.error().kind(), ErrorKind::refused);
        Result<ServerInformation> information = GetServerInformation(&c.credentials);
        ASSERT_FALSE(information);
        EXPECT_EQ(information.error().text(), c.error);
    }
}

TEST(ApiClient, NoCredentialsSendsAndLogsNothing) {
    FakeTrackingServer server;
    LogCapture log;
    Status checked = CheckCredentials(nullptr);
    Result<ServerInformation> information = GetServerInformation(nullptr);
    ASSERT_FALSE(checked);
    ASSERT_FALSE(information);
    EXPECT_EQ(checked.error().text(), "no credentials");
    EXPECT_EQ(information.error().text(), "no credentials");
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(server.requests().empty());
}

// The client's own words, unwrapped, and never the key's value.
TEST(ApiClient, TransportFailuresPassUpAsTheClientsError) {
    FakeTrackingServer server;
    struct Case {
        std::string name;
        Credentials credentials;
        std::string error;
    };
    for (const Case& c :
         {Case{
              "no scheme", {"key-1", "user-1", "127.0.0.1:" + std::to_string(server.port())}, "Unsupported URL scheme"},
          Case{"line break in the key",
               {"key-1\r\nX-Extra: 1", "user-1", server.url()},
               "header Zorvik-Api-Key holds a line break"}}) {
        SCOPED_TRACE(c.name);
        Status checked = CheckCredentials(&c.credentials);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), c.error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(ApiClient, AServerThatNeverAnswersIsAbandoned) {
    FakeTrackingServer server;
    FakeTrackingServer::Answer never;
    never.stall = true;
    server.answerApiByDefault(never);
    Credentials credentials = account(server);
    http::Limits limits;
    limits.stall_timeout = std::chrono::seconds(1);
    Status checked = CheckCredentials(&credentials, limits);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), Error(ErrorKind::timeout, "transfer stalled: fewer than 1024 bytes in 1000 ms"));
}

}  // namespace
}  // namespace zorvik
