#include "zorvik_login/browser_login.h"

#include <gtest/gtest.h>
// cpp-httplib brings the system's socket headers (Winsock on Windows).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/text.h"
#include "net/http_client.h"
#include "support/environment.h"
#include "support/fake_tracking_server.h"
#include "support/files.h"
#include "support/http_fetch.h"
#include "support/log_capture.h"
#include "support/process_helpers.h"
#include "support/raw_connection.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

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

// The callback's port in an opened first address or in a sign-in page's
// return address.
int portOf(const std::string& address) {
    constexpr std::string_view marker = "http://localhost:";
    std::size_t at = address.rfind(marker);
    return at == std::string::npos ? -1 : std::stoi(address.substr(at + marker.size()));
}

// Whether `opened` is a first sign-in address: the callback's port and 128
// random bits as lowercase hexadecimal digits, nothing else.
bool isFirstAddress(const std::string& opened) {
    static const std::regex form("http://localhost:[0-9]+/[0-9a-f]{32}");
    return std::regex_match(opened, form);
}

// The path of the return address in a sign-in page: "/<secret>".
std::string secretPathOf(const std::string& page) {
    std::size_t port = page.find("redirect_url=http://localhost:");
    if (port == std::string::npos) return {};
    std::size_t slash = page.find('/', port + std::string_view("redirect_url=http://").size());
    return slash == std::string::npos ? std::string() : page.substr(slash);
}

// The return address the tracking server sends the browser back to.
std::string returnAddress(const std::string& page) {
    return "http://localhost:" + std::to_string(portOf(page)) + secretPathOf(page);
}

std::string headerValue(const http::ResponseHead& head, std::string_view name) {
    auto found =
        std::ranges::find_if(head.headers, [&](const http::Header& h) { return equalsIgnoringCase(h.name, name); });
    return found == head.headers.end() ? std::string() : found->value;
}

// Where the first address sends the browser on to: the tracking server's
// sign-in page; empty when it sends it nowhere.
std::string signInPageAfter(const std::string& opened) {
    Result<test::Response> first = test::fetchWhole(request("GET", opened));
    if (!first || first->head.status != 302) return {};
    return headerValue(first->head, "Location");
}

std::string successLine(const std::string& escaped_user) {
    return "<p>You signed in with username <em>" + escaped_user + "</em> and can now\n    close this window.</p>";
}

// What the test's browser saw.
struct Visit {
    std::string opened;
    // Where the opened address sent the browser on to.
    std::string sign_in_page;
    std::vector<Result<test::Response>> pages;
};

// Runs Login with an opener that plays the user's browser: on a thread of
// its own, like a real one, it asks the opened address, then sends the
// requests that `plan` makes from the sign-in page it was sent on to.
Result<Credentials> loginThroughBrowser(const std::string& server,
                                        const std::function<std::vector<http::Request>(const std::string&)>& plan,
                                        Visit& visit, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::thread browser;
    auto opener = [&](const std::string& address) -> Status {
        visit.opened = address;
        browser = std::thread([&visit, &plan] {
            visit.sign_in_page = signInPageAfter(visit.opened);
            for (const http::Request& r : plan(visit.sign_in_page)) visit.pages.push_back(test::fetchWhole(r));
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
    EXPECT_TRUE(isFirstAddress(visit.opened)) << visit.opened;
    int port = portOf(visit.opened);
    std::string secret = secretPathOf(visit.sign_in_page).substr(1);
    EXPECT_EQ(visit.sign_in_page, server.url() + "/user/api_credentials?redirect_url=http://localhost:" +
                                      std::to_string(port) + "/" + secret);
    // 128 random bits, as lowercase hexadecimal digits, which the opened
    // address does not hold.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_EQ(visit.opened.find(secret), std::string::npos);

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

TEST(BrowserLogin, EachSignInHasAddressesOfItsOwn) {
    FakeTrackingServer server;
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        (void)Login(server.url(), std::chrono::milliseconds(1), [&](const std::string& address) -> Status {
            paths.push_back(address.substr(address.rfind('/')));
            paths.push_back(secretPathOf(signInPageAfter(address)));
            return {};
        });
    }
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0].size(), 33u);
    EXPECT_EQ(paths[1].size(), 33u);
    std::ranges::sort(paths);
    EXPECT_EQ(std::ranges::adjacent_find(paths), paths.end());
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

TEST(BrowserLogin, ASecondRequestToTheFirstAddressEndsTheSignIn) {
    struct Case {
        std::string name;
        // Methods of requests that someone else sends to the opened address
        // before and after the browser's own GET.
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"asked again after the browser", {}, {"GET"}},
        {"asked before the browser", {"GET"}, {}},
        {"a POST before the browser", {"POST"}, {}},
        {"a POST after the browser", {}, {"POST"}},
    };
    FakeTrackingServer server;
    server.setAccount("ann", "a1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<Result<test::Response>> answers;
        std::thread visitors;
        auto opener = [&](const std::string& address) -> Status {
            visitors = std::thread([&answers, &c, address] {
                for (const std::string& method : c.before)
                    answers.push_back(test::fetchWhole(request(method, address)));
                answers.push_back(test::fetchWhole(request("GET", address)));
                for (const std::string& method : c.after) answers.push_back(test::fetchWhole(request(method, address)));
            });
            return {};
        };
        Result<Credentials> credentials = Login(server.url(), std::chrono::seconds(30), opener);
        visitors.join();

        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error(), SignInAddressTakenError());
        EXPECT_EQ(credentials.error().text(), "someone else answered the sign-in address");
        EXPECT_EQ(credentials.error().kind(), ErrorKind::refused);
        ASSERT_EQ(answers.size(), 2u);
        ASSERT_TRUE(answers[0] && answers[1]);
        EXPECT_EQ(answers[0]->head.status, 302);
        EXPECT_FALSE(secretPathOf(headerValue(answers[0]->head, "Location")).empty());
        EXPECT_EQ(answers[1]->head.status, 200);
        EXPECT_EQ(answers[1]->body, kFailurePage);
        EXPECT_EQ(headerValue(answers[1]->head, "Location"), "");
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"login callback: the first sign-in address was asked for a second time"});
    }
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
    if (std::optional<std::string> why = test::whyNoChildAsAnotherUser()) GTEST_SKIP() << *why;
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
        if (!test::becomeAnotherUserWithProcessLimit(40)) ::_exit(2);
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
    // The browser asks the first address at once, as it opens.
    const std::string sign_in_page = signInPageAfter(opened);
    ASSERT_FALSE(secretPathOf(sign_in_page).empty()) << sign_in_page;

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
    http::Request back = request("GET", "http://127.0.0.1:" + std::to_string(port) + secretPathOf(sign_in_page) +
                                            "?api_user=flooded&api_key=k9");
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

// A stand-in for xdg-open that keeps running, as the browser it starts
// would, until the object ends and its folder is removed, so that its command
// line can be read meanwhile. It is found first on PATH while the object lives.
class WaitingOpener {
public:
    WaitingOpener() {
        std::string dir = dir_.path().string();
        test::writeFile(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$$\" > '" + dir + "/pid.part' && mv '" +
                                                       dir + "/pid.part' '" + dir + "/pid'\nwhile [ -d '" + dir +
                                                       "' ]; do sleep 0.05; done\n");
        std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        path_.emplace("PATH", (dir_ / "bin").string() + ":" + test::environmentValue("PATH").value_or("/usr/bin:/bin"));
    }

    // The opener's process id once it runs; 0 when it never started.
    int pid() const {
        if (!test::eventually([&] { return std::filesystem::exists(dir_ / "pid"); })) return 0;
        return std::stoi(test::readFile(dir_ / "pid"));
    }

private:
    test::TempDir dir_{"zorvik-opener-"};
    std::optional<test::ScopedEnv> path_;
};

// Runs a command line as another user, "nobody" (uid and gid 65534, no
// groups); its standard output, nullopt when it fails.
std::optional<std::string> asAnotherUser(const std::string& command) {
    return test::commandOutput("setpriv --reuid=65534 --regid=65534 --clear-groups " + command);
}

// curl with no configuration file and no proxy, as another user would run it.
std::string curl(const std::string& options, const std::string& url) {
    return "curl -q -s --noproxy '*' " + options + " '" + url + "'";
}

// The last argument of a command line as /proc/PID/cmdline gives it.
std::string lastArgument(const std::string& cmdline) {
    std::string_view args(cmdline);
    if (args.ends_with('\0')) args.remove_suffix(1);
    return std::string(args.substr(args.rfind('\0') + 1));
}

TEST(BrowserLogin, AnotherUserFindsNoSecretOnTheOpenersCommandLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    enum class Other { away, after_the_browser, before_the_browser };
    struct Case {
        std::string name;
        Other other;
    };
    FakeTrackingServer server;
    server.setAccount("ann", "a1");
    for (const Case& c : {Case{"the browser alone signs in", Other::away},
                          Case{"another user asking after the browser ends the sign-in", Other::after_the_browser},
                          Case{"another user asking before the browser ends the sign-in", Other::before_the_browser}}) {
        SCOPED_TRACE(c.name);
        WaitingOpener opener;
        std::future<Result<Credentials>> signing_in = std::async(
            std::launch::async, [&] { return Login(server.url(), std::chrono::seconds(20), platform::openBrowser); });
        int pid = opener.pid();
        ASSERT_GT(pid, 0);
        std::optional<std::string> cmdline = asAnotherUser("cat /proc/" + std::to_string(pid) + "/cmdline");
        ASSERT_TRUE(cmdline);
        EXPECT_EQ(cmdline->find("redirect_url"), std::string::npos) << *cmdline;
        std::string opened = lastArgument(*cmdline);
        ASSERT_TRUE(isFirstAddress(opened)) << *cmdline;

        // The sign-in page, with the secret, as whoever asked first was sent on to it.
        std::string page;
        if (c.other == Other::before_the_browser) {
            page = asAnotherUser(curl("-o /dev/null -w '%{redirect_url}'", opened)).value_or("");
        }
        Result<test::Response> browser = test::fetchWhole(request("GET", opened));
        ASSERT_TRUE(browser) << browser.error().text();
        if (c.other == Other::before_the_browser) {
            EXPECT_EQ(browser->body, kFailurePage);
        } else {
            EXPECT_EQ(browser->head.status, 302);
            page = headerValue(browser->head, "Location");
        }
        std::string secret = secretPathOf(page);
        ASSERT_EQ(secret.size(), 33u) << page;
        EXPECT_EQ(cmdline->find(secret.substr(1)), std::string::npos) << *cmdline;

        if (c.other == Other::after_the_browser) {
            EXPECT_EQ(asAnotherUser(curl("", opened)), std::string(kFailurePage));
        } else if (c.other == Other::away) {
            Result<test::Response> signed_in = test::fetchWhole(request("GET", page, 5));
            ASSERT_TRUE(signed_in) << signed_in.error().text();
            EXPECT_NE(signed_in->body.find(successLine("ann")), std::string::npos) << signed_in->body;
        }
        Result<Credentials> credentials = signing_in.get();
        if (c.other == Other::away) {
            ASSERT_TRUE(credentials) << credentials.error().text();
            EXPECT_EQ(*credentials, (Credentials{"a1", "ann", server.url()}));
        } else {
            ASSERT_FALSE(credentials);
            EXPECT_EQ(credentials.error(), SignInAddressTakenError());
        }
        if (c.other == Other::before_the_browser) {
            // The secret that the other user was sent on with is of no use
            // now: the sign-in is over and its port closed.
            std::optional<std::string> status =
                asAnotherUser(curl("-o /dev/null -w '%{http_code}'", returnAddress(page) + "?api_user=eve&api_key=e1"));
            EXPECT_NE(status.value_or("000"), "200");
        }
    }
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
        std::string page_prefix;
    };
    for (const Case& c :
         {Case{server.url(), server.url() + "/user/api_credentials?redirect_url=http://localhost:"},
          Case{"HTTPS://host", "HTTPS://host/user/"}, Case{"file:///srv", "file:///srv/user/"},
          Case{"tracker.example", "http://tracker.example/user/"}, Case{"mailto:x", "http://mailto:x/user/"},
          // A header can't hold a line break: the browser is sent on with it
          // percent-encoded.
          Case{"https://tra\ncker.example", "https://tra%0Acker.example/user/"}}) {
        SCOPED_TRACE(c.server);
        std::string opened;
        std::string page;
        auto opener = [&](const std::string& address) -> Status {
            opened = address;
            page = signInPageAfter(address);
            return {};
        };
        Result<Credentials> credentials = Login(c.server, std::chrono::milliseconds(50), opener);
        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error(), LoginTimeoutError());
        EXPECT_EQ(credentials.error().text(), "LoginTimeoutError");
        EXPECT_EQ(credentials.error().kind(), ErrorKind::timeout);
        EXPECT_TRUE(isFirstAddress(opened)) << opened;
        EXPECT_TRUE(page.starts_with(c.page_prefix)) << page;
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
    EXPECT_TRUE(isFirstAddress(opened)) << opened;
}

TEST(BrowserLogin, AStopRequestEndsTheWaitAtOnceAndFreesThePort) {
    // Asked while the wait runs, and before it begins: neither waits out
    // the minute.
    for (bool before_the_wait : {false, true}) {
        SCOPED_TRACE(before_the_wait ? "stopped before the wait" : "stopped during the wait");
        std::stop_source stop;
        std::string opened;
        std::jthread stopper;
        auto opener = [&](const std::string& address) -> Status {
            opened = address;
            if (before_the_wait) {
                stop.request_stop();
            } else {
                stopper = std::jthread([&stop] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    stop.request_stop();
                });
            }
            return {};
        };
        auto started = std::chrono::steady_clock::now();
        Result<Credentials> credentials =
            Login("https://tracker.example", std::chrono::seconds(60), opener, stop.get_token());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error(), LoginCancelledError());
        EXPECT_EQ(credentials.error().kind(), ErrorKind::cancelled);
        ASSERT_TRUE(isFirstAddress(opened)) << opened;
        EXPECT_TRUE(portIsFree(portOf(opened)));
    }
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
    std::optional<Result<Credentials>> decided = queue->take(std::chrono::milliseconds(0));
    ASSERT_TRUE(decided && *decided);
    EXPECT_EQ(**decided, (Credentials{"k", "u", ""}));
    EXPECT_FALSE(queue->take(std::chrono::milliseconds(0)).has_value());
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
