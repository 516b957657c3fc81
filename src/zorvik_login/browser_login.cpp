#include "zorvik_login/browser_login.h"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "net/loopback_server.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace zorvik {
namespace {

constexpr std::string_view kFailurePage = "<h1>Failed to sign in</h1>";

constexpr std::string_view kSuccessPage = R"(<!DOCTYPE html>
<html>
<head>
<style>
body {
    max-width: 400px;
    margin: 30px auto;
    font-family: 'Open Sans', 'Droid Sans', Arial, Helvetica, sans-serif;
    text-align: center;
}
h1 {
    font-size: 20px;
    font-weight: normal;
    margin: 20px 0;
}
p {
    color: #999;
    margin: 30px 10px;
}
</style>
</head>
<body>
<h1>Sign in to zorvik connect was successful</h1>
<p>You signed in with username <em>%s</em> and can now
    close this window.</p>
</body>
</html>
)";

constexpr std::chrono::seconds kReadTimeout{10};
constexpr std::chrono::seconds kWriteTimeout{10};
// The callback reads nothing from a body; this only bounds what a client can
// make the server hold.
constexpr std::size_t kMaxPayload = 1 << 20;

// Query texts come from outside: as JSON text they can't break the log
// record's line or pass invalid UTF-8 on.
std::string printable(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "api_key api_user=["u"]": each name once, in ascending order, with its
// values; the key's values stay out.
std::string describeQuery(const httplib::Params& params) {
    std::string out;
    for (auto it = params.begin(); it != params.end();) {
        auto [first, last] = params.equal_range(it->first);
        std::string name = printable(it->first);
        out += ' ';
        out += name.substr(1, name.size() - 2);
        if (it->first != "api_key") {
            nlohmann::json values = nlohmann::json::array();
            for (auto value = first; value != last; ++value) values.push_back(value->second);
            out += '=';
            out += values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        it = last;
    }
    return out;
}

std::string firstValue(const httplib::Params& params, const std::string& name) {
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

// The query of the request target only: a form body is not a callback.
httplib::Params queryParams(const httplib::Request& request) {
    httplib::Params params;
    std::size_t question = request.target.find('?');
    if (question != std::string::npos) httplib::detail::parse_query_text(request.target.substr(question + 1), params);
    return params;
}

// Only web and file addresses go to the opener; anything else is taken for a
// host name, so no other URL handler of the desktop can be reached.
std::string browserAddress(const std::string& address) {
    for (std::string_view scheme : {"https://", "http://", "file://"}) {
        if (startsWithIgnoringCase(address, scheme)) return address;
    }
    return "http://" + address;
}

// One server on one loopback address. Closing it releases the port at once
// and never waits for a slow client: requests already being answered finish
// on their own threads. Without a handler it only holds the port.
Result<std::unique_ptr<net::LoopbackServer>> listenOn(const std::string& host, int port,
                                                      const httplib::Server::Handler& handler) {
    auto setup = [&handler](httplib::Server& server) {
        // cpp-httplib lets other sockets share the port (SO_REUSEPORT) unless
        // told otherwise; the callback's port must be this server's alone.
        server.set_socket_options(
            [](socket_t socket) { platform::keepAddressExclusive(static_cast<std::intptr_t>(socket)); });
        if (!handler) return;
        server.set_read_timeout(kReadTimeout);
        server.set_write_timeout(kWriteTimeout);
        server.set_payload_max_length(kMaxPayload);
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Patch(".*", handler);
        server.Delete(".*", handler);
        server.Options(".*", handler);
    };
    return net::LoopbackServer::start(host, port, setup, {.on_stop = net::ServeLimits::OnStop::leave});
}

// Whether this system has ::1, so that "localhost" may lead there.
bool hasIpv6Loopback() {
    static const bool available = listenOn("::1", 0, nullptr).has_value();
    return available;
}

// Listeners on 127.0.0.1 and ::1 (where it exists): the browser may take
// "localhost" for either, and a port on ::1 held by another program would
// receive the key.
Result<std::vector<std::unique_ptr<net::LoopbackServer>>> listenOnLoopback(int port,
                                                                           const httplib::Server::Handler& handler) {
    std::vector<std::unique_ptr<net::LoopbackServer>> listeners;
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (hasIpv6Loopback()) hosts.push_back("::1");
    for (const std::string& host : hosts) {
        Result<std::unique_ptr<net::LoopbackServer>> listener = listenOn(host, port, handler);
        if (!listener) return std::unexpected(listener.error());
        listeners.push_back(std::move(*listener));
    }
    return listeners;
}

// 128 fresh random bits as a path. The callback's secret path must be known
// only to the browser that the tracking server sends back, so that no other
// page or local process can answer the sign-in with an account of its own.
// The first address is seen by every user, but a web page, or a local user
// who scans the port instead of reading the command line, must not hit on it
// before the browser does: each sign-in draws both afresh and apart.
Result<std::string> randomPath() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::randomBytes(bytes)) return fail("the system's random source failed; no sign-in address can be made");
    return hexText(bytes);
}

// Compared in constant time, so that the answer's timing tells a guesser
// nothing about how much of a path it has right.
bool isPath(const httplib::Request& request, const std::string& path) {
    return request.path.size() == path.size() && CRYPTO_memcmp(request.path.data(), path.data(), path.size()) == 0;
}

// `address` as a Location value: control characters, which a header can't
// hold, percent-encoded as a browser's own address parser would.
std::string locationValue(std::string_view address) {
    std::string out;
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7F) {
            out += zorvik::sprintf("%%%02X", static_cast<unsigned>(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

bool CredentialsQueue::offer(Result<Credentials> outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return false;
        outcome_ = std::move(outcome);
    }
    arrived_.notify_all();
    return true;
}

std::optional<Result<Credentials>> CredentialsQueue::take(std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, stop, limit, [&] { return outcome_.has_value(); })) return std::nullopt;
    return std::exchange(outcome_, std::nullopt);
}

Error LoginTimeoutError() { return Error(ErrorKind::timeout, "LoginTimeoutError"); }

Error LoginCancelledError() { return Error(ErrorKind::cancelled, "the sign-in was cancelled"); }

Error SignInAddressTakenError() { return Error(ErrorKind::refused, "someone else answered the sign-in address"); }

Result<int> getFreePort() {
    // A port free on 127.0.0.1 may still be taken on ::1; a few tries find
    // one free on both.
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Result<std::unique_ptr<net::LoopbackServer>> probe = listenOn("127.0.0.1", 0, nullptr);
        if (!probe) return fail("no free port on 127.0.0.1");
        if (!hasIpv6Loopback() || listenOn("::1", (*probe)->port(), nullptr)) return (*probe)->port();
    }
    return fail("no port free on both 127.0.0.1 and ::1");
}

httplib::Server::Handler makeLoginHandler(std::shared_ptr<CredentialsQueue> queue, std::string secret) {
    return [queue = std::move(queue), path = "/" + std::move(secret)](const httplib::Request& request,
                                                                      httplib::Response& response) {
        if (request.method != "GET" || !isPath(request, path)) {
            // Neither the method nor the path is logged: a near miss may
            // carry the secret.
            logf("login callback: ignored a request that is not the browser's return");
            response.status = 404;
            response.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        httplib::Params params = queryParams(request);
        logf("login callback:%s", describeQuery(params));
        std::string user = firstValue(params, "api_user");
        std::string key = firstValue(params, "api_key");
        std::string page =
            !user.empty() && !key.empty() ? zorvik::sprintf(kSuccessPage, escapeHtml(user)) : std::string(kFailurePage);
        response.status = 200;
        response.set_content(page, "text/html; charset=utf-8");
        // A failed sign-in ends the wait too; after the first callback the
        // queue is full and later ones change nothing.
        queue->offer(Credentials{std::move(key), std::move(user), ""});
    };
}

httplib::Server::Handler makeFirstAddressHandler(std::shared_ptr<CredentialsQueue> queue, std::string first_path,
                                                 std::string sign_in_page, httplib::Server::Handler callback) {
    // Shared by the copies that each loopback listener keeps: the browser
    // may reach either address of "localhost".
    auto asked = std::make_shared<std::atomic<bool>>(false);
    return [queue = std::move(queue), path = "/" + std::move(first_path), location = locationValue(sign_in_page),
            callback = std::move(callback), asked](const httplib::Request& request, httplib::Response& response) {
        if (!isPath(request, path)) {
            callback(request, response);
            return;
        }
        if (!asked->exchange(true)) {
            response.status = 302;
            response.set_header("Location", location);
            return;
        }
        // Whoever asked first may be another user who read the address off
        // the browser's command line and now holds the secret: the sign-in
        // ends before that can be used, and the user learns why.
        logf("login callback: the first sign-in address was asked for a second time");
        response.status = 200;
        response.set_content(std::string(kFailurePage), "text/html; charset=utf-8");
        queue->offer(std::unexpected(SignInAddressTakenError()));
    };
}

Result<Credentials> Login(const std::string& server, std::chrono::milliseconds wait, const BrowserOpener& open_browser,
                          std::stop_token stop) {
    Result<int> port = getFreePort();
    if (!port) return std::unexpected(port.error());
    Result<std::string> first_path = randomPath();
    if (!first_path) return std::unexpected(first_path.error());
    Result<std::string> secret = randomPath();
    if (!secret) return std::unexpected(secret.error());
    auto queue = std::make_shared<CredentialsQueue>();
    std::string listen_address = zorvik::sprintf("localhost:%d", *port);
    std::string sign_in_page = browserAddress(
        zorvik::sprintf("%s/user/api_credentials?redirect_url=http://%s/%s", server, listen_address, *secret));

    // Listening starts before the browser opens, so a quick answer finds the
    // port open.
    auto listeners = listenOnLoopback(
        *port, makeFirstAddressHandler(queue, *first_path, sign_in_page, makeLoginHandler(queue, *secret)));
    if (!listeners) return std::unexpected(listeners.error());

    // The opener's command line, and the browser's after it, can be read by
    // every user of the machine: they get the first address, never the
    // secret. The log names the page without the return address, for the
    // same reason.
    if (Status opened = open_browser(zorvik::sprintf("http://%s/%s", listen_address, *first_path)); !opened)
        logf("cannot open a browser (%s); sign in at %s", opened.error(),
             sign_in_page.substr(0, sign_in_page.find("?redirect_url=")));

    std::optional<Result<Credentials>> received = queue->take(wait, stop);
    if (!received) return std::unexpected(stop.stop_requested() ? LoginCancelledError() : LoginTimeoutError());
    if (!*received) return std::unexpected(received->error());
    return Credentials{std::move((*received)->ApiKey), std::move((*received)->ApiUser), server};
}

}  // namespace zorvik
