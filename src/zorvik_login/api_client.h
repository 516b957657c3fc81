#pragma once

// The tracking server's API: whether it accepts an account, and its
// information. Both calls POST the same fixed query to the server's "/api"
// address with the account in the "Zorvik-Api-Key" and "Zorvik-User" headers,
// keep nothing between calls and may run at the same time on any thread.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "duradod/credentials.h"

namespace zorvik {

struct ServerConfig {
    // The distribution service address to use instead of the built-in one;
    // empty when the server names none.
    std::string ApiUrl;
};

struct ServerInformation {
    ServerConfig Config;
};

// How long one API request may wait: for the connection, and for the next
// byte of the answer.
struct ApiTimeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(30);
    std::chrono::milliseconds stall = std::chrono::seconds(60);
};

// Succeeds when the tracking server accepts `credentials`. Fails with
// "no credentials" for null (nothing is sent), the HTTP client's own error,
// "bad status: <code> <reason>" for any status but 200, or
// "zorvik server reported error: <exception>[ <content>]" when the server
// answers with an error object.
Status CheckCredentials(const Credentials* credentials, const ApiTimeouts& timeouts = {});

// The first element of the server's information list. Fails like
// CheckCredentials, with "zorvik server reported error in unexpected format"
// when a 200 answer is not a non-empty list of server information, and
// (kind cancelled) as soon as `stop` is requested.
Result<ServerInformation> GetServerInformation(const Credentials* credentials, const ApiTimeouts& timeouts = {},
                                               std::stop_token stop = {});

// The verdict of a whole 200 answer's body to CheckCredentials: accepted
// unless it starts with an object holding "exception"; fails like
// CheckCredentials does for such an object.
Status decodeCheckCredentialsAnswer(std::string_view body);

// The first element of a whole 200 answer's body to GetServerInformation;
// fails with "zorvik server reported error in unexpected format" when the
// body is not a non-empty list of server information.
Result<ServerInformation> decodeServerInformationAnswer(std::string_view body);

}  // namespace zorvik
