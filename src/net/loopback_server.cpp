#include "net/loopback_server.h"

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <utility>

namespace zorvik::net {
namespace {

// The count of connections being served, shared with their threads: with
// ServeLimits::OnStop::leave they outlive the queue that started them.
struct Connections {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;

    void finished() {
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    }
};

// cpp-httplib's task queue, given a thread per connection up to the limit.
// enqueue() runs on the accept loop: while a connection beyond the limit
// waits for a thread, later ones wait in the system's backlog.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(ServeLimits limits, std::shared_ptr<httplib::Server> server)
        : limits_(limits), server_(std::move(server)) {}

    void enqueue(std::function<void()> task) override {
        {
            std::unique_lock lock(connections_->mutex);
            connections_->changed.wait(lock, [this] { return connections_->running < limits_.connections; });
            ++connections_->running;
        }
        // With OnStop::leave the thread holds the server, whose object the
        // task uses, until the connection is done.
        std::shared_ptr<httplib::Server> keep = limits_.on_stop == ServeLimits::OnStop::leave ? server_ : nullptr;
        auto serve = [connections = connections_, keep = std::move(keep), task = std::move(task)] {
            task();
            connections->finished();
        };
        try {
            std::thread(serve).detach();
        } catch (const std::system_error&) {
            // No thread to be had: serve the connection here rather than
            // leave its socket open.
            serve();
        }
    }

    void shutdown() override {
        if (limits_.on_stop == ServeLimits::OnStop::leave) return;
        std::unique_lock lock(connections_->mutex);
        connections_->changed.wait(lock, [this] { return connections_->running == 0; });
    }

private:
    const ServeLimits limits_;
    const std::shared_ptr<httplib::Server> server_;
    const std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
};

}  // namespace

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(const std::string& host, int port, const Setup& setup,
                                                              ServeLimits limits) {
    auto server = std::make_shared<httplib::Server>();
    if (setup) setup(*server);
    std::unique_ptr<LoopbackServer> running(new LoopbackServer(std::move(server), host));
    if (Status listening = running->listen(port, limits); !listening) return std::unexpected(listening.error());
    return running;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(httplib::Server& server, const std::string& host,
                                                              int port, ServeLimits limits) {
    // Not owned: the caller keeps the server until this object is gone, and
    // the connections are waited for, so that none outlives it.
    limits.on_stop = ServeLimits::OnStop::wait;
    std::unique_ptr<LoopbackServer> running(
        new LoopbackServer(std::shared_ptr<httplib::Server>(&server, [](httplib::Server*) {}), host));
    if (Status listening = running->listen(port, limits); !listening) return std::unexpected(listening.error());
    return running;
}

LoopbackServer::LoopbackServer(std::shared_ptr<httplib::Server> server, std::string host)
    : server_(std::move(server)), host_(std::move(host)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Status LoopbackServer::listen(int port, ServeLimits limits) {
    server_->new_task_queue = [limits, weak = std::weak_ptr(server_)] {
        return new ConnectionThreads(limits, weak.lock());
    };
    int bound = port == 0 ? server_->bind_to_any_port(host_) : (server_->bind_to_port(host_, port) ? port : -1);
    if (bound <= 0) return failf("cannot listen on %s port %d", host_, port);
    port_ = bound;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([server = server_, ended] {
        server->listen_after_bind();
        *ended = true;
    });
    // stop() before the accept loop runs would be lost, and the loop would
    // then wait forever; the loop is entered at once, or ends at once.
    while (!server_->is_running() && !*ended) std::this_thread::yield();
    return {};
}

void LoopbackServer::stop() {
    std::call_once(stopped_, [this] {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    });
}

std::string LoopbackServer::url(std::string_view path) const {
    std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

}  // namespace zorvik::net
