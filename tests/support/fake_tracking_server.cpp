#include "support/fake_tracking_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "support/running_server.h"

namespace zorvik::test {
namespace {

constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = 64 << 20;

// A peer that went away must end the exchange, never the process.
#ifdef _WIN32
constexpr int kSendFlags = 0;
constexpr int kShutBoth = SD_BOTH;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
#endif

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            constexpr char digits[] = "0123456789ABCDEF";
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        std::size_t eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool sendAll(socket_t sock, std::string_view bytes) {
    while (!bytes.empty()) {
        auto sent =
            ::send(sock, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), kSendFlags);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads the request head and its Content-Length body; nothing on a closed or
// malformed connection.
std::optional<FakeTrackingServer::Request> readRequest(socket_t sock) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char buffer[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes) return std::nullopt;
        auto got = ::recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    FakeTrackingServer::Request request;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }

    std::size_t length = 0;
    for (const std::string& value : request.headerValues("Content-Length")) {
        if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc()) return std::nullopt;
    }
    if (length > kMaxBodyBytes) return std::nullopt;
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        auto got = ::recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    request.body.resize(length);
    return request;
}

struct Reply {
    FakeTrackingServer::Answer answer;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

std::string encodeReply(const Reply& reply) {
    const auto& answer = reply.answer;
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += answer.body;
    return out;
}

}  // namespace

std::vector<std::string> FakeTrackingServer::Request::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [header, value] : headers) {
        if (equalsIgnoringCase(header, name)) values.push_back(value);
    }
    return values;
}

// cpp-httplib accepts the connections and runs them on its thread pool; each
// connection carries one exchange, written by hand (see the header).
class FakeTrackingServer::Impl : public httplib::Server {
public:
    ~Impl() override {
        // Open exchanges end first: stopping the server waits for them.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (socket_t sock : open_) ::shutdown(sock, kShutBoth);
        }
        wake_.notify_all();
    }

    int port() const { return running_.port(); }

    void answerApi(const std::string& user, const std::string& key, Answer answer) {
        std::lock_guard lock(mutex_);
        api_answers_[{user, key}] = std::move(answer);
    }

    void answerApiByDefault(Answer answer) {
        std::lock_guard lock(mutex_);
        default_answer_ = std::move(answer);
    }

    void setAccount(std::string user, std::string key) {
        std::lock_guard lock(mutex_);
        account_ = std::pair(std::move(user), std::move(key));
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                httplib::detail::close_socket(sock);
                return false;
            }
            open_.insert(sock);
        }
        exchange(sock);
        {
            std::lock_guard lock(mutex_);
            open_.erase(sock);
        }
        httplib::detail::close_socket(sock);
        return true;
    }

    void exchange(socket_t sock) {
        std::optional<Request> request = readRequest(sock);
        if (!request) return;
        std::unique_lock lock(mutex_);
        requests_.push_back(*request);
        Reply reply = route(*request);
        if (reply.answer.stall) {
            wake_.wait(lock, [&] { return stopping_; });
            return;
        }
        lock.unlock();
        sendAll(sock, encodeReply(reply));
    }

    Reply route(const Request& request) const {
        Reply reply;
        if (request.method == "POST" && request.path == "/api") {
            auto user = request.headerValues("Zorvik-User");
            auto key = request.headerValues("Zorvik-Api-Key");
            auto found = api_answers_.end();
            if (!user.empty() && !key.empty()) found = api_answers_.find({user.front(), key.front()});
            reply.answer = found != api_answers_.end() ? found->second : default_answer_;
            return reply;
        }
        std::optional<std::string> redirect = queryValue(request.query, "redirect_url");
        if (request.method == "GET" && request.path == "/user/api_credentials" && redirect && account_) {
            std::string location = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&");
            location += "api_user=" + percentEncode(account_->first) + "&api_key=" + percentEncode(account_->second);
            reply.answer = {302, "Found", "", false};
            reply.content_type = "text/html";
            reply.headers.emplace_back("Location", location);
            return reply;
        }
        reply.answer = {404, "Not Found", "not found", false};
        reply.content_type = "text/plain";
        return reply;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::set<socket_t> open_;
    std::vector<Request> requests_;
    std::map<std::pair<std::string, std::string>, Answer> api_answers_;
    Answer default_answer_{401, "Unauthorized", "", false};
    std::optional<std::pair<std::string, std::string>> account_;
    // Last, so that it starts when everything it serves from is ready and
    // stops before any of that goes.
    RunningServer running_{*this};
};

FakeTrackingServer::FakeTrackingServer() : impl_(std::make_unique<Impl>()) {}
FakeTrackingServer::~FakeTrackingServer() = default;

int FakeTrackingServer::port() const { return impl_->port(); }
std::string FakeTrackingServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port()); }

void FakeTrackingServer::answerApi(const std::string& user, const std::string& key, Answer answer) {
    impl_->answerApi(user, key, std::move(answer));
}
void FakeTrackingServer::answerApiByDefault(Answer answer) { impl_->answerApiByDefault(std::move(answer)); }
void FakeTrackingServer::setAccount(std::string user, std::string key) {
    impl_->setAccount(std::move(user), std::move(key));
}
std::vector<FakeTrackingServer::Request> FakeTrackingServer::requests() const { return impl_->requests(); }

}  // namespace zorvik::test
