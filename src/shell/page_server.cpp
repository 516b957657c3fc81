#include "shell/page_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "net/loopback_server.h"
#include "platform/random.h"
#include "shell/page_channel.h"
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

// Empty when the system's random source fails: no page is served then.
std::string randomToken() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::randomBytes(bytes)) return {};
    return hexText(bytes);
}

}  // namespace

class PageServer::Impl final : public Transport {
public:
    Impl(Runtime& runtime, std::string_view style, std::string_view script)
        : runtime_(runtime), style_(style), script_(script), token_(randomToken()) {
        // The page's event stream asks for messages itself; it is there to
        // take them whenever it is connected.
        channel_.pageLoaded();
    }

    void post(std::string message) override { channel_.post(std::move(message)); }

    void close() override { stop(); }

    // Ends the event streams and lets run() return. It must not wait for the
    // connections: Runtime::quit() calls it under the runtime's lock, which
    // a call being received may be waiting for.
    void stop() {
        channel_.close();
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        stopped_changed_.notify_all();
    }

    Result<std::string> listen(int port) {
        if (token_.empty()) return fail("the system's random source failed; no page address can be made");
        Result<std::unique_ptr<net::LoopbackServer>> server =
            net::LoopbackServer::start("127.0.0.1", port, [this](httplib::Server& server) {
                limits(server);
                routes(server);
            });
        if (!server) return fail("cannot listen on 127.0.0.1");
        server_ = std::move(*server);
        port_ = server_->port();
        runtime_.attach(this);
        return fmt::format("http://127.0.0.1:{}/?token={}", server_->port(), token_);
    }

    // Stops the server once asked to: its connections end within the short
    // time-outs above now that the event streams have ended.
    void run() {
        {
            std::unique_lock lock(mutex_);
            stopped_changed_.wait(lock, [this] { return stopped_; });
        }
        if (server_) server_->stop();
    }

    ~Impl() override { runtime_.attach(nullptr); }

private:
    // "127.0.0.1:PORT", the Host of the page's own requests.
    std::string ownHost() const { return "127.0.0.1:" + std::to_string(port_.load()); }

    // The token compared in constant time, so that the answer's timing
    // tells a guesser nothing about how much of it was right.
    bool hasToken(const httplib::Request& request) const {
        if (!request.has_param("token")) return false;
        std::string given = request.get_param_value("token");
        return given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
    }

    // Whether the request is the page's own: its token, sent to this
    // server's own address (another name for it would be a rebinding page's),
    // from the page's origin when the browser names one. A page of another
    // site that learnt the token is refused all the same.
    bool authorised(const httplib::Request& request) const {
        if (!hasToken(request) || request.get_header_value("Host") != ownHost()) return false;
        return !request.has_header("Origin") || request.get_header_value("Origin") == "http://" + ownHost();
    }

    // A call carries the bridge's JSON type. A form or a text/plain body,
    // which a page of another site can send without asking first, never is
    // one.
    static bool carriesCall(const httplib::Request& request) {
        std::string type = request.get_header_value("Content-Type");
        return equalsIgnoringCase(trim(std::string_view(type).substr(0, type.find(';'))), "application/json");
    }

    // The fixed page with its parts in the page's order, each a resource of
    // its own so that no text of theirs is ever parsed as part of the page's
    // markup. The bridge and the style sheet go into the head (the style
    // sheet as the windows add it, so that the styles the interface adds
    // later come after it), the interface at the body's end.
    std::string page() const {
        std::string query = "?token=" + token_;
        std::string head = "<script>window.__zorvikLoopback={token:\"" + token_ + "\"};</script>";
        std::string body;
        for (PagePart part : kPageParts) {
            switch (part) {
                case PagePart::bridge:
                    head += "<script src=\"/bridge.js" + query + "\"></script>";
                    break;
                case PagePart::style:
                    head += "<link rel=\"stylesheet\" href=\"/main.css" + query + "\">";
                    break;
                case PagePart::script:
                    body += "<script src=\"/main.js" + query + "\"></script>";
                    break;
            }
        }
        std::string html(kPage);
        html.insert(html.find("</head>"), head);
        html.insert(html.find("</body>"), body);
        return html;
    }

    void limits(httplib::Server& server) {
        // The token, the addresses and a call's type are checked as soon as
        // the request's head is in, before a byte of any body is read: a
        // request refused is answered and its connection closed, whatever it
        // announced.
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (!authorised(request)) {
                response.status = 403;
            } else if (request.method == "POST" && !carriesCall(request)) {
                response.status = 415;
            } else {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            return httplib::Server::HandlerResponse::Handled;
        });
        server.set_payload_max_length(kMaxCallBytes);
        server.set_read_timeout(kReadTimeoutSeconds, 0);
        server.set_keep_alive_timeout(kIdleTimeoutSeconds);
        // One request per connection: the unread body of a refused request
        // must never be read as the next request, and no connection stays
        // open between the page's calls.
        server.set_keep_alive_max_count(1);
    }

    static void serveText(httplib::Server& server, const char* path, std::string_view text, const char* type) {
        server.Get(path, [text, type](const httplib::Request&, httplib::Response& response) {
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

    void routes(httplib::Server& server) {
        serveText(server, "/bridge.js", bridgeScript(), "text/javascript; charset=utf-8");
        serveText(server, "/main.js", script_, "text/javascript; charset=utf-8");
        serveText(server, "/main.css", style_, "text/css; charset=utf-8");
        server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(page(), "text/html; charset=utf-8");
        });
        server.Post("/call", [this](const httplib::Request&, httplib::Response& response,
                                    const httplib::ContentReader& read) { receiveCall(response, read); });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_chunked_content_provider(
                "text/event-stream", [this](size_t, httplib::DataSink& sink) { return streamEvents(sink); });
        });
    }

    // Sends queued messages as they come; returns false to end the stream.
    bool streamEvents(httplib::DataSink& sink) {
        if (!channel_.wait(std::chrono::seconds(15))) return false;
        bool written = true;
        bool sent = false;
        channel_.deliver([&](const std::string& message) {
            std::string frame = "data: " + message + "\n\n";
            sent = true;
            return written = sink.write(frame.data(), frame.size());
        });
        // A comment line keeps the connection alive and finds closed ones.
        if (!sent) return sink.write(": keep-alive\n\n", 14);
        return written;
    }

    Runtime& runtime_;
    std::string style_;
    std::string script_;
    const std::string token_;
    PageChannel channel_;
    std::mutex mutex_;
    std::condition_variable stopped_changed_;
    bool stopped_ = false;
    // The port served on, once known: the handlers compare the Host with it,
    // and refuse every request until then.
    std::atomic<int> port_ = 0;
    // Last: it stops first, while everything its handlers use is still there.
    std::unique_ptr<net::LoopbackServer> server_;
};

PageServer::PageServer(Runtime& runtime, std::string_view style, std::string_view script)
    : impl_(std::make_unique<Impl>(runtime, style, script)) {}

PageServer::~PageServer() { impl_->stop(); }

Result<std::string> PageServer::listen(int port) { return impl_->listen(port); }

void PageServer::run() { impl_->run(); }

void PageServer::stop() { impl_->stop(); }

void PageServer::post(std::string message) { impl_->post(std::move(message)); }

}  // namespace zorvik::shell
