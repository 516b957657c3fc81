#include "zorvik_login/browser_login.h"

#include <gtest/gtest.h>
// cpp-httplib brings the system's socket headers (Winsock on Windows).
#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "net/http_client.h"
#include "support/fake_tracking_server.h"
#include "support/http_fetch.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/raw_connection.h"
#include "support/running_server.h"

namespace zorvik {
namespace {

using test::FakeTrackingServer;
using test::LogCapture;
using test::RunningServer;

constexpr std::string_view kFailurePage = "<h1>Failed to sign in</h1>";

http::Request request(std::string method, std::string url, int max_redirects = 0) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.limits.max_redirects = max_redirects;
    return r;
}

int portOf(const std::string& opened) {
    constexpr std::string_view marker = "redirect_url=http://localhost:";
    std::size_t at = opened.find(marker);
    return at == std::string::npos ? -1 : std::stoi(opened.substr(at + marker.size()));
}

// The path of the return address in an opened sign-in address: "/<secret>".
std::string secretPathOf(const std::string& opened) {
    std::size_t port = opened.find("redirect_url=http://localhost:");
    if (port == std::string::npos) return {};
    std::size_t slash = opened.find('/', port + std::string_view("redirect_url=http://").size());
    return slash == std::string::npos ? std::string() : opened.substr(slash);
}

// The return address the tracking server sends the browser back to.
std::string returnAddress(const std::string& opened) {
    return "http://localhost:" + std::to_string(portOf(opened)) + secretPathOf(opened);
}

std::string successLine(const std::string& escaped_user) {
    return "<p>You signed in with username <em>" + escaped_user + "</em> and can now\n    close this window.</p>";
}

// What the test's browser saw.
struct Visit {
    std::string opened;
    std::vector<Result<test::Response>> pages;
};

// Runs Login with an opener that plays the user's browser: on a thread of
// its own, like a real one, it sends the requests that `plan` makes from the
// opened address.
Result<Credentials> loginThroughBrowser(const std::string& server,
                                        const std::function<std::vector<http::Request>(const std::string&)>& plan,
                                        Visit& visit, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::thread browser;
    auto opener = [&](const std::string& address) -> Status {
        visit.opened = address;
        browser = std::thread([&visit, requests = plan(address)] {
            for (const http::Request& r : requests) visit.pages.push_back(test::fetchWhole(r));
        });
        return {};
    };
    Result<Credentials> result = Login(server, wait, opener);
    if (browser.joinable()) browser.join();
    return result;
}

// Whether nothing listens on 127.0.0.1:port any more.
bool portIsFree(int port) {
    socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
    // Past connections in TIME_WAIT don't count. (On Windows the option
    // would let the bind take a port that is in use.)
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    httplib::detail::close_socket(sock);
    return bound;
}

TEST(BrowserLogin, SignsInThroughTheServersPageAndShowsTheEscapedUserName) {
    FakeTrackingServer server;
    server.setAccount("u<&>\"'", "k&1");
    LogCapture log;
    Visit visit;
    Result<Credentials> credentials = loginThroughBrowser(
        server.url(), [](const std::string& opened) { return std::vector{request("GET", opened, 5)}; }, visit);

    ASSERT_TRUE(credentials) << credentials.error().text();
    EXPECT_EQ(*credentials, (Credentials{"k&1", "u<&>\"'", server.url()}));
    int port = portOf(visit.opened);
    std::string secret = secretPathOf(visit.opened).substr(1);
    EXPECT_EQ(visit.opened, server.url() + "/user/api_credentials?redirect_url=http://localhost:" +
                                std::to_string(port) + "/" + secret);
    // 128 random bits, as lowercase hexadecimal digits.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;

    ASSERT_EQ(visit.pages.size(), 1u);
    ASSERT_TRUE(visit.pages[0]) << visit.pages[0].error().text();
    const test::Response& page = *visit.pages[0];
    EXPECT_EQ(page.head.status, 200);
    EXPECT_NE(page.body.find("<h1>Sign in to zorvik connect was successful</h1>"), std::string::npos);
    EXPECT_NE(page.body.find(successLine("u&lt;&amp;&gt;&#34;&#39;")), std::string::npos) << page.body;
    bool html = std::ranges::any_of(page.head.headers, [](const http::Header& h) {
        return h.name == "Content-Type" && h.value == "text/html; charset=utf-8";
    });
    EXPECT_TRUE(html);

    EXPECT_EQ(log.lines(), std::vector<std::string>{R"(login callback: api_key api_user=["u<&>\"'"])"});
    EXPECT_EQ(log.text().find("k&1"), std::string::npos);
    EXPECT_EQ(log.text().find("k%261"), std::string::npos);
    EXPECT_EQ(log.text().find(secret), std::string::npos);
}

TEST(BrowserLogin, EachSignInHasASecretOfItsOwn) {
    FakeTrackingServer server;
    std::vector<std::string> secrets;
    for (int i = 0; i < 2; ++i) {
        std::string opened;
        (void)Login(server.url(), std::chrono::milliseconds(1), [&](const std::string& address) -> Status {
            opened = address;
            return {};
        });
        secrets.push_back(secretPathOf(opened));
    }
    EXPECT_EQ(secrets[0].size(), 33u);
    EXPECT_NE(secrets[0], secrets[1]);
}

TEST(BrowserLogin, OnlyTheBrowsersGetToTheSecretPathSignsIn) {
    struct Case {
        std::string name;
        std::string method;
        // Appended to "http://localhost:<port>"; SECRET stands for the path's secret.
        std::string target;
    };
    const std::vector<Case> forgeries = {
        {"no secret", "GET", "/?api_user=eve&api_key=e1"},
        {"another path", "GET", "/x?api_user=eve&api_key=e2"},
        {"the secret as a query", "GET", "/?SECRET&api_user=eve&api_key=e3"},
        {"a longer path", "GET", "/SECRETx?api_user=eve&api_key=e4"},
        {"a deeper path", "GET", "/SECRET/?api_user=eve&api_key=e5"},
        {"POST with the secret", "POST", "/SECRET?api_user=eve&api_key=e6"},
        {"PUT with the secret", "PUT", "/SECRET?api_user=eve&api_key=e7"},
        {"DELETE with the secret", "DELETE", "/SECRET?api_user=eve&api_key=e8"},
    };
    FakeTrackingServer server;
    LogCapture log;
    Visit visit;
    std::string secret;
    Result<Credentials> credentials = loginThroughBrowser(
        server.url(),
        [&](const std::string& opened) {
            secret = secretPathOf(opened).substr(1);
            std::string base = "http://localhost:" + std::to_string(portOf(opened));
            std::vector<http::Request> requests;
            for (const Case& c : forgeries) {
                std::string target = c.target;
                if (std::size_t at = target.find("SECRET"); at != std::string::npos) target.replace(at, 6, secret);
                requests.push_back(request(c.method, base + target));
            }
            requests.push_back(request("GET", returnAddress(opened) + "?api_user=ann&api_key=a1"));
            return requests;
        },
        visit);

    ASSERT_TRUE(credentials) << credentials.error().text();
    EXPECT_EQ(*credentials, (Credentials{"a1", "ann", server.url()}));
    ASSERT_EQ(visit.pages.size(), forgeries.size() + 1);
    for (std::size_t i = 0; i < forgeries.size(); ++i) {
        SCOPED_TRACE(forgeries[i].name);
        ASSERT_TRUE(visit.pages[i]) << visit.pages[i].error().text();
        EXPECT_EQ(visit.pages[i]->head.status, 404);
        EXPECT_EQ(visit.pages[i]->body.find("eve"), std::string::npos);
    }
    ASSERT_TRUE(visit.pages.back());
    EXPECT_EQ(visit.pages.back()->head.status, 200);
    EXPECT_NE(visit.pages.back()->body.find(successLine("ann")), std::string::npos);
    EXPECT_EQ(log.text().find(secret), std::string::npos);
    EXPECT_EQ(log.text().find("eve"), std::string::npos);
}

TEST(BrowserLogin, ForgedCallbacksLeaveTheWaitToRunOut) {
    FakeTrackingServer server;
    Visit visit;
    Result<Credentials> credentials = loginThroughBrowser(
        server.url(),
        [](const std::string& opened) {
            std::string base = "http://localhost:" + std::to_string(portOf(opened));
            return std::vector{request("GET", base + "/?api_user=eve&api_key=e1"),
                               request("POST", returnAddress(opened) + "?api_user=eve&api_key=e2")};
        },
        visit, std::chrono::milliseconds(1500));
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error(), LoginTimeoutError());
}

TEST(BrowserLogin, TheReturnEndsTheWaitWithWhatItCarried) {
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string user;
        std::string key;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"key first", "GET", "?api_key=K3Y&api_user=u", "u", "K3Y", "login callback: api_key api_user=[\"u\"]"},
        {"first value wins", "GET", "?api_user=first&api_key=K3Y1&api_user=second&api_key=K3Y2", "first", "K3Y1",
         "login callback: api_key api_user=[\"first\",\"second\"]"},
        {"only the user", "GET", "?api_user=u", "u", "", "login callback: api_user=[\"u\"]"},
        {"no query", "GET", "", "", "", "login callback:"},
        {"empty values", "GET", "?api_user=&api_key=", "", "", "login callback: api_key api_user=[\"\"]"},
        {"percent escapes", "GET", "?z=%0Aforged&api_user=%3Cme%3E+%26%20you&api_key=s%2Bcr%0At", "<me> & you",
         "s+cr\nt", "login callback: api_key api_user=[\"<me> & you\"] z=[\"\\nforged\"]"},
        {"long query", "GET", "?api_user=u&api_key=K3Y&pad=" + std::string(6000, 'p'), "u", "K3Y",
         "login callback: api_key api_user=[\"u\"] pad=[\"" + std::string(6000, 'p') + "\"]"},
    };
    FakeTrackingServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Visit visit;
        Result<Credentials> credentials = loginThroughBrowser(
            server.url(),
            [&](const std::string& opened) { return std::vector{request(c.method, returnAddress(opened) + c.target)}; },
            visit);
        ASSERT_TRUE(credentials) << credentials.error().text();
        EXPECT_EQ(*credentials, (Credentials{c.key, c.user, server.url()}));

        ASSERT_EQ(visit.pages.size(), 1u);
        ASSERT_TRUE(visit.pages[0]) << visit.pages[0].error().text();
        EXPECT_EQ(visit.pages[0]->head.status, 200);
        if (c.user.empty() || c.key.empty()) {
            EXPECT_EQ(visit.pages[0]->body, kFailurePage);
        } else {
            EXPECT_NE(visit.pages[0]->body.find("<em>"), std::string::npos);
        }

        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line});
        if (!c.key.empty()) {
            EXPECT_EQ(log.text().find(c.key), std::string::npos);
            EXPECT_EQ(log.text().find("K3Y"), std::string::npos);
        }
    }
}

TEST(BrowserLogin, ListensOnLoopbackAddressesOnly) {
    FakeTrackingServer server;
    Visit visit;
    Result<Credentials> credentials = loginThroughBrowser(
        server.url(),
        [](const std::string& opened) {
            std::string at = std::to_string(portOf(opened)) + secretPathOf(opened);
            // 127.0.0.2 reaches a socket bound to every address, but not one
            // bound to 127.0.0.1.
            return std::vector{request("GET", "http://127.0.0.2:" + at + "?api_user=other&api_key=other"),
                               request("GET", "http://[::1]:" + at + "?api_user=u6&api_key=k6"),
                               request("GET", "http://127.0.0.1:" + at + "?api_user=u4&api_key=k4")};
        },
        visit);
    ASSERT_TRUE(credentials) << credentials.error().text();
    ASSERT_EQ(visit.pages.size(), 3u);
    EXPECT_FALSE(visit.pages[0]);
    if (visit.pages[1]) {
        EXPECT_EQ(credentials->ApiUser, "u6");
    } else {
        EXPECT_EQ(credentials->ApiUser, "u4");
    }
}

#ifndef _WIN32
// Another user floods the return port with connections that send a byte now
// and then, more than the callback serves at once, while the signing-in
// user's process limit is 40 (the launcher runs in a child process under a
// user of its own): the callback lives, and the real return, sent while the
// flood goes on, still signs in. The limit binds only users other than root,
// and only root can become one.
TEST(BrowserLogin, AFloodOfSlowConnectionsUnderAProcessLimitLeavesTheReturnWorking) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to sign in as another user under a process limit";
    FakeTrackingServer server;
    int opened_pipe[2];
    int result_pipe[2];
    ASSERT_EQ(::pipe(opened_pipe), 0);
    ASSERT_EQ(::pipe(result_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(opened_pipe[0]);
        ::close(result_pipe[0]);
        const uid_t user = 40000 + static_cast<uid_t>(::getpid() % 20000);
        rlimit limit{40, 40};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresuid(user, user, user) != 0) ::_exit(2);
        auto opener = [&](const std::string& address) -> Status {
            std::string line = address + "\n";
            if (::write(opened_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                return fail("cannot hand the address over");
            }
            return {};
        };
        Result<Credentials> credentials = Login(server.url(), std::chrono::seconds(90), opener);
        std::string outcome =
            credentials ? credentials->ApiUser + " " + credentials->ApiKey : credentials.error().text();
        const bool written =
            ::write(result_pipe[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(opened_pipe[1]);
    ::close(result_pipe[1]);
    auto readAll = [](int from, bool line) {
        std::string text;
        char c = 0;
        while (::read(from, &c, 1) == 1 && !(line && c == '\n')) text += c;
        return text;
    };
    const std::string opened = readAll(opened_pipe[0], true);
    const int port = portOf(opened);
    ASSERT_GT(port, 0) << opened;

    constexpr int kFlood = 40;
    std::atomic<bool> flooding = true;
    std::atomic<int> connected = 0;
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.emplace_back([&] {
            test::RawConnection connection(port);
            if (connection.connected()) ++connected;
            bool open = connection.connected() && connection.send("GET /flood HTTP/1.1\r\nHost: localhost\r\n");
            while (open && flooding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                open = connection.send("X");
            }
        });
    }
    // Each of them reached the callback (those beyond what it serves at
    // once when others ended): enough to use up the limit, were there a
    // thread for each.
    EXPECT_TRUE(test::eventually([&] { return connected == kFlood; }, std::chrono::seconds(60)));
    // Time for the callback to take up the connections waiting to be served.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    http::Request back = request(
        "GET", "http://127.0.0.1:" + std::to_string(port) + secretPathOf(opened) + "?api_user=flooded&api_key=k9");
    back.limits.connect_timeout = std::chrono::seconds(60);
    Result<test::Response> page = test::fetchWhole(back);
    flooding = false;
    for (std::thread& connection : flood) connection.join();

    const std::string outcome = readAll(result_pipe[0], false);
    ::close(opened_pipe[0]);
    ::close(result_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->head.status, 200);
    EXPECT_EQ(outcome, "flooded k9");
}
#endif

// Whether a socket that asks to share addresses (SO_REUSEADDR, which on
// Windows lets a bind take a port in use unless its holder forbade it) can
// bind the IPv4 loopback port.
bool sharingSocketBinds(int port) {
    socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    httplib::detail::close_socket(sock);
    return bound;
}

TEST(BrowserLogin, NoOtherSocketCanShareTheCallbacksPort) {
    FakeTrackingServer server;
    std::optional<bool> shared;
    auto opener = [&](const std::string& address) -> Status {
        shared = sharingSocketBinds(portOf(address));
        return {};
    };
    Result<Credentials> credentials = Login(server.url(), std::chrono::milliseconds(50), opener);
    EXPECT_FALSE(credentials);
    ASSERT_TRUE(shared.has_value());
    EXPECT_FALSE(*shared);
}

TEST(BrowserLogin, TimesOutWhenNoCallbackComesAndFreesThePort) {
    FakeTrackingServer server;
    struct Case {
        std::string server;
        std::string opened_prefix;
    };
    for (const Case& c :
         {Case{server.url(), server.url() + "/user/api_credentials?redirect_url=http://localhost:"},
          Case{"HTTPS://host", "HTTPS://host/user/"}, Case{"file:///srv", "file:///srv/user/"},
          Case{"tracker.example", "http://tracker.example/user/"}, Case{"mailto:x", "http://mailto:x/user/"}}) {
        SCOPED_TRACE(c.server);
        std::string opened;
        auto opener = [&](const std::string& address) -> Status {
            opened = address;
            return {};
        };
        Result<Credentials> credentials = Login(c.server, std::chrono::milliseconds(50), opener);
        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error(), LoginTimeoutError());
        EXPECT_EQ(credentials.error().text(), "LoginTimeoutError");
        EXPECT_EQ(credentials.error().kind(), ErrorKind::timeout);
        EXPECT_TRUE(opened.starts_with(c.opened_prefix)) << opened;
        int port = portOf(opened);
        ASSERT_GT(port, 0);
        EXPECT_TRUE(portIsFree(port));
    }
}

TEST(BrowserLogin, ThePageNoBrowserCouldOpenIsLoggedWithoutTheSecret) {
    LogCapture log;
    std::string opened;
    Result<Credentials> credentials =
        Login("https://tracker.example", std::chrono::milliseconds(50), [&](const std::string& address) -> Status {
            opened = address;
            return fail("xdg-open: No such file or directory");
        });
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error(), LoginTimeoutError());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"cannot open a browser (xdg-open: No such file or directory); "
                                                    "sign in at https://tracker.example/user/api_credentials"});
    EXPECT_EQ(secretPathOf(opened).size(), 33u);
}

// The callback behind a plain server, to send it what no browser would.
constexpr std::string_view kSecret = "5ec7e7";

RunningServer::Routes callbackRoutes(std::shared_ptr<CredentialsQueue> queue) {
    return [handler = makeLoginHandler(std::move(queue), std::string(kSecret))](httplib::Server& server) {
        server.Get(".*", handler);
        server.Post(".*", handler);
    };
}

TEST(LoginHandler, TheFirstCallbackDecidesAndLaterOnesAreDroppedAtOnce) {
    auto queue = std::make_shared<CredentialsQueue>();
    RunningServer callback(callbackRoutes(queue));
    Result<test::Response> first = test::fetchWhole(request("GET", callback.url("/5ec7e7?api_user=u&api_key=k")));
    Result<test::Response> icon = test::fetchWhole(request("GET", callback.url("/favicon.ico")));
    Result<test::Response> again = test::fetchWhole(request("GET", callback.url("/5ec7e7")));
    Result<test::Response> another = test::fetchWhole(request("GET", callback.url("/5ec7e7?api_user=v&api_key=w")));
    ASSERT_TRUE(first && icon && again && another);
    EXPECT_EQ(icon->head.status, 404);
    EXPECT_EQ(again->body, kFailurePage);
    EXPECT_NE(another->body.find(successLine("v")), std::string::npos);
    EXPECT_EQ(queue->take(std::chrono::milliseconds(0)), (Credentials{"k", "u", ""}));
    EXPECT_EQ(queue->take(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(LoginHandler, OddQueriesNeverBreakTheServerOrShowTheKey) {
    auto queue = std::make_shared<CredentialsQueue>();
    RunningServer callback(callbackRoutes(queue));
    LogCapture log;
    for (const std::string& target :
         {std::string("/5ec7e7?%"), std::string("/5ec7e7?&&&=&"), std::string("/5ec7e7?=secret1"),
          std::string("/5ec7e7?api_key"), std::string("/5ec7e7?api_key=%ZZsecret2"),
          std::string("/5ec7e7?api_key=%00secret3&api_key=secret4"), std::string("/5ec7e7?api%5Fkey=secret5"),
          std::string("/5ec7e7?api_user=%FF%FE&api_key=secret6"),
          "/5ec7e7?api_key=secret7&x=" + std::string(20000, 'x')}) {
        SCOPED_TRACE(target.substr(0, 40));
        (void)test::fetchWhole(request("GET", callback.url(target)));
        (void)queue->take(std::chrono::milliseconds(0));
    }
    Result<test::Response> still = test::fetchWhole(request("GET", callback.url("/5ec7e7?api_user=u&api_key=k")));
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_NE(still->body.find(successLine("u")), std::string::npos);
    for (int i = 2; i <= 7; ++i) {
        EXPECT_EQ(log.text().find("secret" + std::to_string(i)), std::string::npos) << i;
    }
    for (const std::string& line : log.lines()) {
        EXPECT_TRUE(line.starts_with("login callback:")) << line;
    }
}

}  // namespace
}  // namespace zorvik
