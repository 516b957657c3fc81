#pragma once

// Browser sign-in: the user signs in on the tracking server's own page, and
// the server sends the browser back to a one-shot HTTP server on the loopback
// interface with "api_user" and "api_key" in the query. The browser is opened
// at that server first, which sends it on to the tracking server's page: the
// browser's command line, which every user of the machine can read, never
// holds the return address's secret.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "duradod/credentials.h"
#include "platform/platform.h"

namespace zorvik {

// Room for one outcome of a sign-in, shared by one Login call and its
// handlers: the credentials of a callback, or the error that ended the
// sign-in before one came.
class CredentialsQueue {
public:
    // Stores `outcome` when the queue is empty; when it is full it is dropped
    // at once, and the result is false.
    bool offer(Result<Credentials> outcome);

    // The stored outcome, waiting up to `limit` for it to arrive; none when
    // the limit runs out or `stop` is asked to stop first.
    std::optional<Result<Credentials>> take(std::chrono::milliseconds limit, std::stop_token stop = {});

private:
    std::mutex mutex_;
    // The _any kind: only it can wait for a stop request beside the outcome.
    std::condition_variable_any arrived_;
    std::optional<Result<Credentials>> outcome_;
};

// The error of a sign-in that received no callback in time.
Error LoginTimeoutError();

// The error of a sign-in that was stopped before a callback came.
Error LoginCancelledError();

// The error of a sign-in whose first address was asked for a second time:
// the browser asks once, so another program asked too, and the first of the
// two was sent on with the return address's secret.
Error SignInAddressTakenError();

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

// The sign-in's first address "/<first_path>" in front of `callback`. The
// path is on the browser's command line, so it is no secret: it is only good
// once. The first request to it, whatever its method, is sent on (302) to
// `sign_in_page`; any later one gets "<h1>Failed to sign in</h1>" and ends the
// sign-in at once, offering SignInAddressTakenError() to `queue`. Requests to
// other paths go to `callback`.
httplib::Server::Handler makeFirstAddressHandler(std::shared_ptr<CredentialsQueue> queue, std::string first_path,
                                                 std::string sign_in_page, httplib::Server::Handler callback);

// Opens an address in the user's browser.
using BrowserOpener = std::function<Status(const std::string& url)>;

// Signs in through the browser at `server` (its base address without a
// trailing "/"): listens on localhost, opens the browser at a fresh first
// address there, which sends it on to the server's credentials page with a
// return address whose path is a fresh random secret, and waits up to `wait`
// for the callback. An opener that fails is logged and the wait goes on: the
// user may open the first address by hand. Returns what the callback
// received with ServerUrl = `server`, possibly with empty fields. Fails when
// no port can be had or listened on, with SignInAddressTakenError() when the
// first address is asked for twice, with LoginTimeoutError() when the wait
// runs out, and with LoginCancelledError() as soon as `stop` is asked to stop.
Result<Credentials> Login(const std::string& server, std::chrono::milliseconds wait = std::chrono::seconds(180),
                          const BrowserOpener& open_browser = platform::openBrowser, std::stop_token stop = {});

}  // namespace zorvik
