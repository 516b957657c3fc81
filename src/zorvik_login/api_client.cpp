#include "zorvik_login/api_client.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "net/memory_sink.h"

namespace zorvik {
namespace {

using json = nlohmann::json;

// The server expects exactly these bytes, spacing included.
constexpr std::string_view kServerInformationQuery = R"([{"action": "query_server_information"}])";
static_assert(kServerInformationQuery.size() == 40);

// Every answer the launcher relies on is small; a larger one is not read
// further, so that a broken server can't exhaust memory.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;

constexpr std::string_view kUnexpectedFormat = "zorvik server reported error in unexpected format";

std::string apiAddress(std::string_view server_url) {
    while (server_url.ends_with('/')) server_url.remove_suffix(1);
    return zorvik::sprintf("%s/%s", server_url, "api");
}

struct Answer {
    std::string body;
    // The body went past kMaxAnswerBytes; `body` holds its beginning.
    bool truncated = false;
};

// POSTs the query and returns the body of a 200 answer.
Result<Answer> postQuery(const Credentials* credentials, const http::Limits& limits) {
    if (credentials == nullptr) return fail("no credentials");
    std::string url = apiAddress(credentials->ServerUrl);
    logv("check credentials at api:", url);

    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"Zorvik-Api-Key", credentials->ApiKey},
                       {"Zorvik-User", credentials->ApiUser}};
    request.body = kServerInformationQuery;
    request.limits = limits;
    // A redirect is the server's answer: the account's key goes to no other
    // address.
    request.limits.max_redirects = 0;

    // Any status but 200 ends the call without reading the body.
    http::MemorySink sink(kMaxAnswerBytes, http::Overflow::keep_beginning);
    Result<http::ResponseHead> head = http::send(request, sink);
    if (!head) return std::unexpected(head.error());
    if (head->status != 200) return http::badStatus(*head);
    return Answer{std::move(sink.body()), sink.truncated()};
}

// The first JSON value of `text`; what follows it is ignored.
std::optional<json> firstJsonValue(std::string_view text) {
    Result<json> value = parseJson<json>(text, JsonTrailing::ignored);
    if (!value) return std::nullopt;
    return std::move(*value);
}

bool startsWithObject(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
}

// A JSON text as its characters, anything else as compact JSON.
std::string messageText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text member that may be null or missing; anything else is a wrong type.
std::optional<std::string> optionalText(const json& object, const char* name) {
    auto member = object.find(name);
    if (member == object.end() || member->is_null()) return std::string();
    if (!member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<ServerInformation> decodeServerInformation(const json& element) {
    ServerInformation information;
    if (element.is_null()) return information;
    if (!element.is_object()) return std::nullopt;
    auto config = element.find("config");
    if (config == element.end() || config->is_null()) return information;
    if (!config->is_object()) return std::nullopt;
    std::optional<std::string> api_url = optionalText(*config, "api_url");
    if (!api_url) return std::nullopt;
    information.Config.ApiUrl = std::move(*api_url);
    return information;
}

// Whether the tracking server at `server_url` may name `api_url` as the
// distribution service. The service receives the API key and names the
// archive that runs, so whoever can write the server's answer chooses what
// runs as the user. Over plain http off this computer that is anyone on the
// path; such a server may therefore name a service on its own host only,
// which an attacker could impersonate only with a valid certificate for the
// host's name, since the service is reached over https. An https or loopback
// server may name any.
bool mayNameService(const std::string& server_url, const std::string& api_url) {
    Result<http::UrlParts> server = http::parseUrl(server_url);
    if (!server) return false;
    if (!equalsIgnoringCase(server->scheme, "http") || http::isLoopbackHost(server->host)) return true;
    Result<http::UrlParts> service = http::parseUrl(api_url);
    return service && equalsIgnoringCase(service->host, server->host);
}

// Logs why an address is not used, once for as long as the same server keeps
// naming the same address, so that repeated updates don't repeat the line.
void logIgnoredService(const std::string& server_url, const std::string& api_url) {
    static std::mutex mutex;
    static std::string last;
    std::string line = sprintf(
        "Not using the distribution service %s that the tracking server %s names: a tracking server reached over "
        "plain http may name a service on its own host only",
        api_url, server_url);
    std::lock_guard lock(mutex);
    if (line == last) return;
    last = line;
    logf("%s", line);
}

}  // namespace

Status decodeCheckCredentialsAnswer(std::string_view body) {
    // Only an error object refuses the account: a successful query answers
    // with a list, and anything that is not an object counts as accepted.
    if (!startsWithObject(body)) return {};
    std::optional<json> value = firstJsonValue(body);
    if (!value || !value->is_object()) return {};
    auto exception = value->find("exception");
    if (exception == value->end()) return {};
    auto content = value->find("content");
    if (content == value->end())
        return failf(ErrorKind::refused, "zorvik server reported error: %s", messageText(*exception));
    return failf(ErrorKind::refused, "zorvik server reported error: %s %s", messageText(*exception),
                 messageText(*content));
}

Result<ServerInformation> decodeServerInformationAnswer(std::string_view body) {
    std::optional<json> value = firstJsonValue(body);
    if (!value || !value->is_array() || value->empty())
        return fail(ErrorKind::bad_data, std::string(kUnexpectedFormat));
    // The whole list must decode, as it would into a typed list; only the
    // first element is used.
    std::optional<ServerInformation> first;
    for (const json& element : *value) {
        std::optional<ServerInformation> information = decodeServerInformation(element);
        if (!information) return fail(ErrorKind::bad_data, std::string(kUnexpectedFormat));
        if (!first) first = std::move(information);
    }
    return std::move(*first);
}

Status CheckCredentials(const Credentials* credentials, const http::Limits& limits) {
    Result<Answer> answer = postQuery(credentials, limits);
    if (!answer) return std::unexpected(answer.error());
    // An object cut short may or may not hold "exception".
    if (answer->truncated && startsWithObject(answer->body))
        return fail(ErrorKind::bad_data, std::string(kUnexpectedFormat));
    return decodeCheckCredentialsAnswer(answer->body);
}

Result<ServerInformation> GetServerInformation(const Credentials* credentials, const http::Limits& limits) {
    Result<Answer> answer = postQuery(credentials, limits);
    if (!answer) return std::unexpected(answer.error());
    if (answer->truncated) return fail(ErrorKind::bad_data, std::string(kUnexpectedFormat));
    Result<ServerInformation> information = decodeServerInformationAnswer(answer->body);
    if (!information) return information;
    std::string& api_url = information->Config.ApiUrl;
    if (!api_url.empty() && !mayNameService(credentials->ServerUrl, api_url)) {
        logIgnoredService(credentials->ServerUrl, api_url);
        api_url.clear();
    }
    return information;
}

}  // namespace zorvik
