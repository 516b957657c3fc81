// Sends arbitrary request targets to the browser sign-in's callback handler.
// The handler must answer with one of its two pages (the user's name escaped
// in the success page), offer the first "api_key" and "api_user" values, and
// log one line of UTF-8 text that no value of "api_key" changes.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "fuzz_support.h"
#include "zorvik_login/browser_login.h"

namespace {

using namespace zorvik;

constexpr std::string_view kFailurePage = "<h1>Failed to sign in</h1>";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kPath = "/0123456789abcdef0123456789abcdef";

// What the log received while it lived.
class CapturedLog {
public:
    CapturedLog() : stream_(::open_memstream(&buffer_, &size_)) {
        fuzz::require(stream_ != nullptr, "cannot capture the log");
        log::redirect(nullptr, stream_);
    }
    ~CapturedLog() { std::free(buffer_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Ends the capture and gives what was logged.
    std::string finish() {
        log::redirect(nullptr, nullptr);
        std::fclose(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

std::string firstValue(const httplib::Params& params, const std::string& name) {
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

// Every byte but letters and digits as %XX, which the query parser decodes
// back whatever it is.
std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// A request target with the names and values of `params` in their order,
// every value of "api_key" replaced by `key` when given.
std::string targetOf(const httplib::Params& params, const std::optional<std::string>& key) {
    std::string target = std::string(kPath) + "?";
    for (const auto& [name, value] : params) {
        if (target.back() != '?') target += '&';
        target += percentEncoded(name) + "=" + percentEncoded(name == "api_key" && key ? *key : value);
    }
    return target;
}

// The message of the callback's log record for `target`, without the time.
std::string loggedFor(const std::string& target) {
    httplib::Request request;
    request.method = "GET";
    request.target = target;
    request.path = kPath;
    httplib::Response response;
    CapturedLog capture;
    makeLoginHandler(std::make_shared<CredentialsQueue>(), kSecret)(request, response);
    const std::string logged = capture.finish();
    return logged.substr(std::min(logged.find("login callback:"), logged.size()));
}

// The values of "api_key" must not change the log at all: the same query
// with other values gives the same record.
void requireNoKeyInLog(const httplib::Params& params) {
    if (params.find("api_key") == params.end()) return;
    const std::string with_keys = loggedFor(targetOf(params, std::nullopt));
    const std::string with_others = loggedFor(targetOf(params, "0ther"));
    fuzz::require(with_keys == with_others, "the values of api_key change the log: " + with_keys);
}

void requireEscapedUser(const std::string& page) {
    const std::size_t open = page.find("<em>");
    const std::size_t close = page.rfind("</em>");
    fuzz::require(open != std::string::npos && close != std::string::npos && open < close,
                  "the success page has no user name");
    const std::string_view user = std::string_view(page).substr(open + 4, close - open - 4);
    fuzz::require(user.find_first_of("<>\"'") == std::string_view::npos, "the user name is not escaped: " + page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httplib::Request request;
    request.method = "GET";
    request.target.assign(reinterpret_cast<const char*>(data), size);
    // A query alone goes to the secret path, so that most inputs reach the
    // sign-in itself.
    if (request.target.starts_with('?')) request.target.insert(0, kPath);
    request.path = request.target.substr(0, request.target.find('?'));
    httplib::Response response;
    auto queue = std::make_shared<CredentialsQueue>();

    CapturedLog capture;
    makeLoginHandler(queue, kSecret)(request, response);
    const std::string logged = capture.finish();

    if (request.path != kPath) {
        fuzz::require(response.status == 404, "a request to another path is answered");
        fuzz::require(!queue->take(std::chrono::milliseconds(0)), "a request to another path signs in");
        fuzz::require(logged.find(kSecret) == std::string::npos, "the log shows the secret");
        return 0;
    }

    // The oracle reads the query with the HTTP library itself.
    httplib::Params params;
    if (std::size_t question = request.target.find('?'); question != std::string::npos)
        httplib::detail::parse_query_text(request.target.substr(question + 1), params);
    const std::string user = firstValue(params, "api_user");
    const std::string key = firstValue(params, "api_key");

    std::optional<Result<Credentials>> offered = queue->take(std::chrono::milliseconds(0));
    fuzz::require(offered.has_value() && offered->has_value(), "the callback offered nothing");
    fuzz::require(**offered == Credentials{key, user, ""}, "the callback offered other credentials");

    fuzz::require(response.status == 200, "the callback answers with another status");
    if (user.empty() || key.empty()) {
        fuzz::require(response.body == kFailurePage, "a failed sign-in shows another page");
    } else {
        requireEscapedUser(response.body);
    }

    const std::size_t line_end = logged.find('\n');
    fuzz::require(line_end + 1 == logged.size(), "the callback's log record is not one line: " + logged);
    fuzz::require(logged.find("login callback:") != std::string::npos, "the callback logs another record");
    fuzz::require(fuzz::isUtf8(logged), "the callback's log record is not UTF-8");
    requireNoKeyInLog(params);
    return 0;
}
