#include "shell/loopback.h"

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "shell/window.h"

namespace zorvik::shell {
namespace {

// The page's largest message is a call with its arguments: a server address,
// a user name and a key. 1 MiB leaves room for any of them many times over.
constexpr std::size_t kMaxCallBytes = 1 << 20;
// A request arrives whole from the browser on the same computer at once; a
// connection that sends nothing for this long is closed.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr time_t kIdleTimeoutSeconds = 2;

// Each connection gets a thread of its own. cpp-httplib's pool lends a worker
// to a connection for as long as it stays open, so a few idle or slow
// connections (or the page's own event stream) would leave the page's calls
// waiting in its queue. shutdown() waits until every connection has ended,
// each within the short time-outs above once the server has stopped.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        try {
            std::thread([this, task] {
                task();
                finished();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: serve the connection here rather than
            // leave its socket open.
            task();
            finished();
        }
    }

    void shutdown() override {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void finished() {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

std::string randomToken() {
    std::random_device device;
    std::array<unsigned, 4> words{device(), device(), device(), device()};
    std::string token;
    for (unsigned word : words) token += fmt::format("{:08x}", word);
    return token;
}

}  // namespace

class LoopbackServer::Impl final : public Transport {
public:
    Impl(Runtime& runtime, std::string_view style, std::string_view script)
        : runtime_(runtime), style_(style), script_(script), token_(randomToken()) {}

    void post(std::string message) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
        changed_.notify_all();
    }

    void close() override { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        server_.stop();
    }

    Result<std::string> listen(int port) {
        limits();
        routes();
        int bound =
            port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound < 0) return fail("cannot listen on 127.0.0.1");
        runtime_.attach(this);
        return fmt::format("http://127.0.0.1:{}/?token={}", bound, token_);
    }

    void run() { server_.listen_after_bind(); }

    ~Impl() override { runtime_.attach(nullptr); }

private:
    bool authorised(const httplib::Request& request) const {
        return request.has_param("token") && request.get_param_value("token") == token_;
    }

    // The fixed page, then the bridge, the style sheet and the interface in
    // that order, each a resource of its own so that no text of theirs is
    // ever parsed as part of the page's markup.
    std::string page() const {
        std::string html(kPage);
        std::string query = "?token=" + token_;
        // The style sheet goes into the head, as the window adds it, so that
        // the styles the interface adds later come after it.
        std::string head = "<script>window.__zorvikLoopback={token:\"" + token_ + "\"};</script>" +
                           "<script src=\"/bridge.js" + query + "\"></script>" +
                           "<link rel=\"stylesheet\" href=\"/main.css" + query + "\">";
        html.insert(html.find("</head>"), head);
        html.insert(html.find("</body>"), "<script src=\"/main.js" + query + "\"></script>");
        return html;
    }

    void limits() {
        server_.new_task_queue = [] { return new ConnectionThreads(); };
        // The token is checked as soon as the request's head is in, before a
        // byte of any body is read: a request without it is answered and its
        // connection closed, whatever it announced.
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (authorised(request)) return httplib::Server::HandlerResponse::Unhandled;
            response.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.set_payload_max_length(kMaxCallBytes);
        server_.set_read_timeout(kReadTimeoutSeconds, 0);
        server_.set_keep_alive_timeout(kIdleTimeoutSeconds);
        // One request per connection: the unread body of a refused request
        // must never be read as the next request, and no connection stays
        // open between the page's calls.
        server_.set_keep_alive_max_count(1);
    }

    void serveText(const char* path, std::string_view text, const char* type) {
        server_.Get(path, [text, type](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(text.data(), text.size(), type);
        });
    }

    // The call's body, read up to kMaxCallBytes whatever its framing (the
    // library's own limit does not cover a chunked body).
    void receiveCall(httplib::Response& response, const httplib::ContentReader& read) {
        std::string body;
        bool too_large = false;
        bool whole = read([&](const char* data, std::size_t length) {
            if (length > kMaxCallBytes - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (!whole) {
            response.status = too_large ? 413 : 400;
            return;
        }
        runtime_.receive(body);
        response.status = 204;
    }

    void routes() {
        serveText("/bridge.js", bridgeScript(), "text/javascript; charset=utf-8");
        serveText("/main.js", script_, "text/javascript; charset=utf-8");
        serveText("/main.css", style_, "text/css; charset=utf-8");
        server_.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(page(), "text/html; charset=utf-8");
        });
        server_.Post("/call", [this](const httplib::Request&, httplib::Response& response,
                                     const httplib::ContentReader& read) { receiveCall(response, read); });
        server_.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_chunked_content_provider(
                "text/event-stream", [this](size_t, httplib::DataSink& sink) { return streamEvents(sink); });
        });
    }

    // Sends queued messages as they come; returns false to end the stream.
    bool streamEvents(httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(15), [this] { return !queue_.empty() || stopping_; });
        if (stopping_) return false;
        if (queue_.empty()) {
            // A comment line keeps the connection alive and finds closed ones.
            return sink.write(": keep-alive\n\n", 14);
        }
        while (!queue_.empty()) {
            std::string frame = "data: " + queue_.front() + "\n\n";
            if (!sink.write(frame.data(), frame.size())) return false;
            queue_.pop_front();
        }
        return true;
    }

    Runtime& runtime_;
    std::string style_;
    std::string script_;
    const std::string token_;
    httplib::Server server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
};

LoopbackServer::LoopbackServer(Runtime& runtime, std::string_view style, std::string_view script)
    : impl_(std::make_unique<Impl>(runtime, style, script)) {}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

Result<std::string> LoopbackServer::listen(int port) { return impl_->listen(port); }

void LoopbackServer::run() { impl_->run(); }

void LoopbackServer::stop() { impl_->stop(); }

void LoopbackServer::post(std::string message) { impl_->post(std::move(message)); }

}  // namespace zorvik::shell
