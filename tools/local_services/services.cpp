#include "local_services/services.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"

namespace zorvik::local {
namespace {

using nlohmann::json;

// Keys are compared in constant time so that answer times say nothing about
// how much of a guessed key was right.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const Account* findAccount(const Settings& settings, std::string_view user, std::string_view key) {
    for (const Account& account : settings.accounts) {
        if (account.user == user && sameSecret(account.key, key)) return &account;
    }
    return nullptr;
}

// The account named by the request's "Zorvik-User" and "Zorvik-Api-Key"
// headers (names match ignoring case), each given once; none otherwise.
const Account* authenticate(const httplib::Request& request, const Settings& settings) {
    if (request.get_header_value_count("Zorvik-User") != 1 || request.get_header_value_count("Zorvik-Api-Key") != 1)
        return nullptr;
    return findAccount(settings, request.get_header_value("Zorvik-User"), request.get_header_value("Zorvik-Api-Key"));
}

void answerJson(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

std::string encodeQueryValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0f];
        }
    }
    return encoded;
}

// `url` with the account added to its query, before any fragment.
std::string withAccount(std::string_view url, const Account& account) {
    auto fragmentAt = std::min(url.find('#'), url.size());
    std::string result(url.substr(0, fragmentAt));
    if (result.find('?') == std::string::npos)
        result += '?';
    else if (!result.ends_with('?') && !result.ends_with('&'))
        result += '&';
    result += "api_user=" + encodeQueryValue(account.user) + "&api_key=" + encodeQueryValue(account.key);
    result += url.substr(fragmentAt);
    return result;
}

// A streamed answer's file and how far it has been read. httplib asks for
// the parts in order, from the start of the range asked for. With a rate,
// each part waits for the moment at which the bytes sent before it were due.
struct StreamedFile {
    zorvik::platform::File file;
    std::int64_t rate = 0;
    std::size_t position = 0;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point start{};
};

// Parts of a paced answer are small enough that a client sees its transfer
// move about eight times a second.
std::size_t partLength(const StreamedFile& streamed, std::size_t length, std::size_t buffer) {
    std::size_t part = std::min(length, buffer);
    if (streamed.rate > 0) part = std::min(part, std::max<std::size_t>(1, static_cast<std::size_t>(streamed.rate / 8)));
    return part;
}

void waitForTurn(StreamedFile& streamed) {
    if (streamed.rate <= 0) return;
    auto now = std::chrono::steady_clock::now();
    if (streamed.sent == 0) streamed.start = now;
    auto due =
        streamed.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(streamed.sent) / static_cast<double>(streamed.rate)));
    if (due > now) std::this_thread::sleep_until(due);
}

// Sends the next part of a streamed file.
bool sendPart(StreamedFile& streamed, std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::array<char, 64 * 1024> buffer;
    // A range that starts past the beginning: what lies before it is read
    // and dropped, once, before its first part.
    while (streamed.position < offset) {
        auto skipped =
            streamed.file.read(std::span(buffer.data(), std::min(offset - streamed.position, buffer.size())));
        if (!skipped || *skipped == 0) return false;
        streamed.position += *skipped;
    }
    if (streamed.position != offset) return false;
    auto n = streamed.file.read(std::span(buffer.data(), partLength(streamed, length, buffer.size())));
    // A file cut short since the answer began: dropping the connection lets
    // the client see an incomplete transfer instead of waiting.
    if (!n || *n == 0) return false;
    streamed.position += *n;
    waitForTurn(streamed);
    streamed.sent += *n;
    return sink.write(buffer.data(), *n);
}

// Streams a file from disk as the answer, so that large archives never sit
// in memory, at most `rate` bytes a second when that is above 0; answers 404
// when the file is gone. The file is opened as the launcher opens files, so
// that it can be replaced or removed meanwhile (which Windows refuses for a
// file a C++ stream holds open).
void answerFile(httplib::Response& response, const std::filesystem::path& path, const char* contentType,
                std::int64_t rate) {
    auto opened = zorvik::platform::openForReading(path, zorvik::platform::ReadPattern::sequential);
    std::optional<std::int64_t> size;
    if (opened) {
        if (auto got = opened->size()) size = *got;
    }
    if (!size) {
        logf("local services: cannot read %s", path);
        response.status = 404;
        response.set_content("file not found\n", "text/plain");
        return;
    }
    auto streamed = std::make_shared<StreamedFile>(StreamedFile{.file = std::move(*opened), .rate = rate});
    response.set_content_provider(static_cast<std::size_t>(*size), contentType,
                                  [streamed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sendPart(*streamed, offset, length, sink);
                                  });
}

std::string archiveFileName(std::string_view version) {
    return "dist_" + std::string(kAppName) + "_" + std::string(version) + ".zip";
}

const Archive* findArchive(const Settings& settings, std::string_view version) {
    auto found = std::ranges::find(settings.archives, version, &Archive::version);
    return found == settings.archives.end() ? nullptr : &*found;
}

// ---- Tracking server ----

void answerRefusal(httplib::Response& response, const Settings& settings) {
    json body = {{"exception", "AuthenticationFailed"}, {"content", "unknown user name or API key"}};
    answerJson(response, settings.refuseMode == RefuseMode::status401 ? 401 : 200, body);
}

void handleApi(const httplib::Request& request, httplib::Response& response, const Settings& settings,
               const Addresses& addresses) {
    const Account* account = authenticate(request, settings);
    if (account == nullptr) {
        logf("tracking: refused an unknown user name or API key (user \"%s\")",
             request.get_header_value("Zorvik-User"));
        answerRefusal(response, settings);
        return;
    }
    json actions = json::parse(request.body, nullptr, false);
    bool wellFormed = actions.is_array() && !actions.empty() && std::ranges::all_of(actions, [](const json& action) {
                          return action.is_object() && action.contains("action") && action["action"].is_string();
                      });
    if (!wellFormed) {
        answerJson(response, 400,
                   {{"exception", "BadRequest"}, {"content", "the body must be a JSON list of {\"action\": name}"}});
        return;
    }
    json answers = json::array();
    for (const json& action : actions) {
        const auto& name = action["action"].get_ref<const std::string&>();
        if (name != "query_server_information") {
            logf("tracking: user %s asked for the unknown action %s", account->user, name);
            answerJson(response, 200, {{"exception", "UnknownAction"}, {"content", name}});
            return;
        }
        answers.push_back({{"config", {{"api_url", addresses.distApi}}}});
    }
    logf("tracking: user %s queried the server information", account->user);
    answerJson(response, 200, answers);
}

// ---- Sign-in page ----

std::string signInPage(std::string_view redirectUrl, const Settings& settings, std::string_view message) {
    std::string hiddenRedirect =
        R"(<input type="hidden" name="redirect_url" value=")" + escapeHtml(redirectUrl) + R"(">)";
    std::string page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sign in to Zorvik</title>
<style>
body { max-width: 420px; margin: 30px auto; font-family: 'Open Sans', Arial, Helvetica, sans-serif; }
label { display: block; margin: 12px 0; } input { display: block; width: 100%; padding: 6px; }
button { margin: 6px 6px 6px 0; padding: 6px 14px; } .error { color: #b00020; }
</style></head><body>
<h1>Sign in to Zorvik</h1>
<p>The Zorvik Connect launcher on this computer asks to sign in with your API key.</p>
)";
    if (!message.empty()) page += R"(<p class="error" id="error">)" + escapeHtml(message) + "</p>\n";
    page += R"(<form method="post" action="/user/api_credentials">)" + hiddenRedirect + R"(
<label>User name <input id="api_user" name="api_user" autocomplete="username" required></label>
<label>API key <input id="api_key" name="api_key" type="password" autocomplete="current-password" required></label>
<button id="sign_in" type="submit">Sign in</button>
</form>
<h2>Demo accounts</h2>
<form method="post" action="/user/api_credentials">)" +
            hiddenRedirect + "\n";
    for (const Account& account : settings.accounts) {
        page += R"(<button type="submit" name="demo" value=")" + escapeHtml(account.user) + R"(">Sign in as )" +
                escapeHtml(account.user) + "</button>\n";
    }
    page += "</form>\n</body></html>\n";
    return page;
}

void refuseRedirect(httplib::Response& response) {
    response.status = 400;
    response.set_content(
        "<!DOCTYPE html><html><body><h1>Sign-in refused</h1><p>redirect_url must be an http address on this "
        "computer's loopback interface (127.0.0.1, [::1] or localhost).</p></body></html>\n",
        "text/html; charset=utf-8");
}

// The single redirect_url of the request when it is one the page may use;
// otherwise the request is refused and logged.
std::optional<std::string> loopbackRedirect(const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value_count("redirect_url") == 1) {
        std::string url = request.get_param_value("redirect_url");
        if (isLoopbackHttpUrl(url)) return url;
    }
    logf("sign-in: refused a redirect_url that is not a loopback http address");
    refuseRedirect(response);
    return std::nullopt;
}

void handleSignInPage(const httplib::Request& request, httplib::Response& response, const Settings& settings) {
    auto redirect = loopbackRedirect(request, response);
    if (!redirect) return;
    response.set_header("Cache-Control", "no-store");
    response.set_content(signInPage(*redirect, settings, ""), "text/html; charset=utf-8");
}

// The form names an account either by user name and key, or by the user name
// of a listed demo account alone.
const Account* chosenAccount(const httplib::Request& request, const Settings& settings) {
    if (request.has_param("demo")) {
        auto user = request.get_param_value("demo");
        auto found = std::ranges::find(settings.accounts, user, &Account::user);
        return found == settings.accounts.end() ? nullptr : &*found;
    }
    return findAccount(settings, request.get_param_value("api_user"), request.get_param_value("api_key"));
}

void handleSignIn(const httplib::Request& request, httplib::Response& response, const Settings& settings) {
    auto redirect = loopbackRedirect(request, response);
    if (!redirect) return;
    response.set_header("Cache-Control", "no-store");
    const Account* account = chosenAccount(request, settings);
    if (account == nullptr) {
        logf("sign-in: unknown user name or API key");
        response.status = 401;
        response.set_content(signInPage(*redirect, settings, "Unknown user name or API key."),
                             "text/html; charset=utf-8");
        return;
    }
    logf("sign-in: user %s signed in; sending the browser back to the launcher", account->user);
    // The key travels in the address: keep it out of other sites' Referer.
    response.set_header("Referrer-Policy", "no-referrer");
    std::string target = withAccount(*redirect, *account);
    response.set_redirect(target, 303);
    response.set_content("<!DOCTYPE html><html><body><p>Signed in; back to the launcher.</p></body></html>\n",
                         "text/html; charset=utf-8");
}

// ---- Distribution service ----

// The request's JSON object with every named member as text, or an answer
// already given.
std::optional<json> distRequest(const httplib::Request& request, httplib::Response& response, const Settings& settings,
                                std::initializer_list<const char*> members) {
    if (authenticate(request, settings) == nullptr) {
        logf("dist: refused an unknown user name or API key (user \"%s\")", request.get_header_value("Zorvik-User"));
        answerJson(response, 401, {{"error", "unknown user name or API key"}});
        return std::nullopt;
    }
    json body = json::parse(request.body, nullptr, false);
    bool wellFormed = body.is_object() && std::ranges::all_of(members, [&](const char* name) {
                          return body.contains(name) && body[name].is_string();
                      });
    if (!wellFormed) {
        std::string names;
        for (const char* name : members) names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
        answerJson(response, 400, {{"error", "the body must be a JSON object with the texts " + names}});
        return std::nullopt;
    }
    return body;
}

// Whether the request asks about the one application on the served platform;
// answers 404 when not.
bool knownAppAndPlatform(const json& body, httplib::Response& response, const Settings& settings) {
    if (body["app_name"].get_ref<const std::string&>() != kAppName) {
        answerJson(response, 404, {{"error", "unknown application " + body["app_name"].get<std::string>()}});
        return false;
    }
    if (body["platform"].get_ref<const std::string&>() != settings.platform) {
        answerJson(response, 404, {{"error", "no builds for platform " + body["platform"].get<std::string>()}});
        return false;
    }
    return true;
}

void handleDistInfo(const httplib::Request& request, httplib::Response& response, const Settings& settings) {
    auto body = distRequest(request, response, settings, {"app_name", "tag", "platform"});
    if (!body || !knownAppAndPlatform(*body, response, settings)) return;
    const Archive* current = findArchive(settings, settings.current);
    if ((*body)["tag"].get_ref<const std::string&>() != kTag || current == nullptr) {
        answerJson(response, 404, {{"error", "no version published for tag " + (*body)["tag"].get<std::string>()}});
        return;
    }
    // Taken anew so that the digest always matches what a download gets,
    // even when the archive was rebuilt while the services ran.
    auto md5 = fileMd5(current->path);
    if (!md5) {
        logf("dist: %s", md5.error());
        answerJson(response, 500, {{"error", "the archive of the current version can't be read"}});
        return;
    }
    std::string notes = current->releaseNotes.empty() ? "zorvik_duradod " + current->version : current->releaseNotes;
    logf("dist: current version %s", current->version);
    answerJson(response, 200, {{"version", current->version}, {"release_notes", notes}, {"md5", *md5}});
}

void handleDistUrl(const httplib::Request& request, httplib::Response& response, const Settings& settings,
                   const std::string& baseUrl) {
    auto body = distRequest(request, response, settings, {"app_name", "version", "platform"});
    if (!body || !knownAppAndPlatform(*body, response, settings)) return;
    const auto& version = (*body)["version"].get_ref<const std::string&>();
    const Archive* archive = findArchive(settings, version);
    if (archive == nullptr) {
        answerJson(response, 404, {{"error", "unknown version " + version}});
        return;
    }
    auto expiration = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                          .count();
    logf("dist: download address of version %s", version);
    answerJson(response, 200, {{"url", baseUrl + "/archives/" + archiveFileName(version)}, {"expiration", expiration}});
}

void handleArchive(const httplib::Request& request, httplib::Response& response, const Settings& settings) {
    const std::string& name = request.matches[1];
    auto found = std::ranges::find_if(settings.archives,
                                      [&](const Archive& archive) { return archiveFileName(archive.version) == name; });
    if (found == settings.archives.end()) {
        response.status = 404;
        response.set_content("no such archive\n", "text/plain");
        return;
    }
    logf("dist: sending the archive of version %s", found->version);
    answerFile(response, found->path, "application/zip", settings.downloadRate);
}

}  // namespace

Addresses addressesAt(const std::string& baseUrl) {
    return {.tracking = baseUrl,
            .distApi = baseUrl + "/api/v1",
            .launcher = baseUrl + "/download/zorvik-connect-launcher.exe"};
}

void addRoutes(httplib::Server& server, const Settings& settings, const std::string& baseUrl) {
    Addresses addresses = addressesAt(baseUrl);
    server.Post("/api", [&settings, addresses](const httplib::Request& request, httplib::Response& response) {
        handleApi(request, response, settings, addresses);
    });
    server.Get("/user/api_credentials", [&settings](const httplib::Request& request, httplib::Response& response) {
        handleSignInPage(request, response, settings);
    });
    server.Post("/user/api_credentials", [&settings](const httplib::Request& request, httplib::Response& response) {
        handleSignIn(request, response, settings);
    });
    server.Post("/api/v1/get_dist_info", [&settings](const httplib::Request& request, httplib::Response& response) {
        handleDistInfo(request, response, settings);
    });
    server.Post("/api/v1/get_dist_download_url",
                [&settings, baseUrl](const httplib::Request& request, httplib::Response& response) {
                    handleDistUrl(request, response, settings, baseUrl);
                });
    server.Get(R"(/archives/([^/]+))", [&settings](const httplib::Request& request, httplib::Response& response) {
        handleArchive(request, response, settings);
    });
    server.Get("/download/zorvik-connect-launcher.exe",
               [&settings](const httplib::Request&, httplib::Response& response) {
                   if (!settings.launcherFile) {
                       response.status = 404;
                       response.set_content("no launcher file is published\n", "text/plain");
                       return;
                   }
                   logf("download: sending the launcher file %s", *settings.launcherFile);
                   answerFile(response, *settings.launcherFile, "application/octet-stream", settings.downloadRate);
               });
    // The launcher's detached signature, as its publisher puts it beside the
    // launcher file: "<launcher file>.sig".
    server.Get("/download/zorvik-connect-launcher.exe.sig",
               [&settings](const httplib::Request&, httplib::Response& response) {
                   std::filesystem::path signature;
                   if (settings.launcherFile) signature = std::filesystem::path(*settings.launcherFile) += ".sig";
                   std::error_code error;
                   if (signature.empty() || !std::filesystem::is_regular_file(signature, error)) {
                       response.status = 404;
                       response.set_content("no launcher signature is published\n", "text/plain");
                       return;
                   }
                   logf("download: sending the launcher signature %s", signature);
                   answerFile(response, signature, "application/octet-stream", settings.downloadRate);
               });
}

bool isLoopbackHttpUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !equalsIgnoringCase(url.substr(0, kScheme.size()), kScheme)) return false;
    // Browsers read a backslash as a slash and drop control characters, so an
    // address holding them may not mean what it shows.
    bool plain = std::ranges::none_of(url, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '\\';
    });
    if (!plain) return false;
    std::string_view rest = url.substr(kScheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (!port.empty()) {
        std::string_view digits = port.substr(1);
        if (!port.starts_with(':') || digits.empty() || digits.size() > 5 ||
            !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        int number = std::stoi(std::string(digits));
        if (number < 1 || number > 65535) return false;
    }
    return host == "127.0.0.1" || host == "[::1]" || equalsIgnoringCase(host, "localhost");
}

}  // namespace zorvik::local
