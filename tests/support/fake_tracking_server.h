#pragma once

// A fake tracking server on the loopback interface, for tests.
//
// It listens on 127.0.0.1 on a port the system picks, is ready when the
// constructor returns and stops in the destructor. Every request is recorded
// as it came on the wire: method, target, header names in their order and
// capitalisation, and the exact body bytes. Answers:
//   POST /api                                from a table keyed by the
//                                            "Zorvik-User" and "Zorvik-Api-Key"
//                                            values, else the default answer;
//   GET /user/api_credentials?redirect_url=R  "302 Found" to R with "api_user"
//                                            and "api_key" of the configured
//                                            account in the query (the sign-in
//                                            page, as a browser would meet it);
//   anything else                            "404 Not Found".
// The status line carries the answer's reason phrase verbatim, which is why
// the HTTP exchange is written by hand here: cpp-httplib always writes its
// own phrase and keeps no header order.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::test {

class FakeTrackingServer {
public:
    struct Answer {
        int status = 200;
        std::string reason = "OK";
        std::string body;
        // Never answer: hold the connection open until the server stops.
        bool stall = false;
    };

    struct Request {
        std::string method;
        // The request target as sent: path and query.
        std::string target;
        std::string path;
        std::string query;
        // In wire order, names with the capitalisation they had on the wire.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The values of every header called `name`, matched ignoring case.
        std::vector<std::string> headerValues(std::string_view name) const;
    };

    // Starts listening; throws std::runtime_error when no port can be bound.
    FakeTrackingServer();
    ~FakeTrackingServer();
    FakeTrackingServer(const FakeTrackingServer&) = delete;
    FakeTrackingServer& operator=(const FakeTrackingServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>", without a trailing "/".
    std::string url() const;

    // The answer to POST /api carrying this user name and key.
    void answerApi(const std::string& user, const std::string& key, Answer answer);
    // The answer to POST /api for any other user name and key; at first
    // "401 Unauthorized" with an empty body.
    void answerApiByDefault(Answer answer);
    // The account the sign-in page sends back to redirect_url; without one
    // the sign-in page answers "404 Not Found".
    void setAccount(std::string user, std::string key);

    // Every request received so far, in order of arrival.
    std::vector<Request> requests() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::test
