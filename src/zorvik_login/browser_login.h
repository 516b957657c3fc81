#pragma once

// Browser sign-in: the user signs in on the tracking server's own page, and
// the server sends the browser back to a one-shot HTTP server on the loopback
// interface with "api_user" and "api_key" in the query.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "duradod/credentials.h"
#include "platform/platform.h"

namespace zorvik {

// Room for one set of credentials, shared by one Login call and its callback.
class CredentialsQueue {
public:
    // Stores `credentials` when the queue is empty; when it is full they are
    // dropped at once, and the result is false.
    bool offer(Credentials credentials);

    // The stored credentials, waiting up to `limit` for them to arrive.
    std::optional<Credentials> take(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<Credentials> credentials_;
};

// The error of a sign-in that received no callback in time.
Error LoginTimeoutError();

// A TCP port that was free a moment ago on 127.0.0.1, and on ::1 too where
// the system has it. Fails when none can be bound.
Result<int> getFreePort();

// The sign-in callback. Only a GET to the path "/<secret>" counts: it logs the
// query's names (never the values of "api_key"), answers with the success
// page when both "api_user" and "api_key" are given and with
// "<h1>Failed to sign in</h1>" otherwise, then offers what it received
// (ServerUrl empty) to `queue`. Every other request is answered 404 and
// changes nothing.
httplib::Server::Handler makeLoginHandler(std::shared_ptr<CredentialsQueue> queue, std::string secret);

// Opens an address in the user's browser.
using BrowserOpener = std::function<Status(const std::string& url)>;

// Signs in through the browser at `server` (its base address without a
// trailing "/"): listens on localhost, opens the server's credentials page
// with a return address whose path is a fresh random secret, and waits up to `wait` for the callback. Returns
// what the callback received with ServerUrl = `server`, possibly with empty
// fields. Fails when no port can be had or listened on, and with
// LoginTimeoutError() when the wait runs out.
Result<Credentials> Login(const std::string& server, std::chrono::milliseconds wait = std::chrono::seconds(180),
                          const BrowserOpener& open_browser = platform::openBrowser);

}  // namespace zorvik
