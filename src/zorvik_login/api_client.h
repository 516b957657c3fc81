#pragma once

// The tracking server's API: whether it accepts an account, and its
// information. Both calls POST the same fixed query to the server's "/api"
// address with the account in the "Zorvik-Api-Key" and "Zorvik-User" headers,
// keep nothing between calls and may run at the same time on any thread.

#include <string>
#include <string_view>

#include "core/error.h"
#include "duradod/credentials.h"
#include "net/http_client.h"

namespace zorvik {

struct ServerConfig {
    // The distribution service address to use instead of the built-in one;
    // empty when the server names none, or one it may not name (see
    // GetServerInformation).
    std::string ApiUrl;
};

struct ServerInformation {
    ServerConfig Config;
};

// Succeeds when the tracking server accepts `credentials`. Fails with
// "no credentials" for null (nothing is sent), the HTTP client's own error,
// "bad status: <code> <reason>" for any status but 200, or
// "zorvik server reported error: <exception>[ <content>]" when the server
// answers with an error object.
// The limits' time-outs and stop apply; redirects are never followed.
Status CheckCredentials(const Credentials* credentials, const http::Limits& limits = {});

// The first element of the server's information list. Fails like
// CheckCredentials, with "zorvik server reported error in unexpected format"
// when a 200 answer is not a non-empty list of server information, and
// (kind cancelled) as soon as the limits' stop is requested. A server reached
// over plain http off this computer may name a distribution service on its
// own host only: any other address it names is left out (ApiUrl empty), and
// the log says so once.
Result<ServerInformation> GetServerInformation(const Credentials* credentials, const http::Limits& limits = {});

// The verdict of a whole 200 answer's body to CheckCredentials: accepted
// unless it starts with an object holding "exception"; fails like
// CheckCredentials does for such an object.
Status decodeCheckCredentialsAnswer(std::string_view body);

// The first element of a whole 200 answer's body to GetServerInformation;
// fails with "zorvik server reported error in unexpected format" when the
// body is not a non-empty list of server information.
Result<ServerInformation> decodeServerInformationAnswer(std::string_view body);

}  // namespace zorvik
