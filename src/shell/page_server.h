#pragma once

// The loopback transport: serves the page, the bridge and the interface on
// 127.0.0.1 only, behind a random token, so that a browser can drive the
// real back end. Calls arrive as POST /call; messages for the page leave
// through a server-sent event stream (GET /events).

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/runtime.h"

namespace zorvik::shell {

class PageServer {
public:
    PageServer(Runtime& runtime, std::string_view style, std::string_view script);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Serves on 127.0.0.1 on `port` (0: the system picks one) and attaches
    // itself to the runtime. Returns the page's address, token included.
    // Fails when the port can't be bound.
    Result<std::string> listen(int port = 0);

    // Returns when the server has stopped: by stop() or Runtime::quit().
    void run();

    // Delivers a message to the page as if the runtime had posted it, also
    // before listen(): a window that hands its queued messages over keeps
    // their order this way.
    void post(std::string message);

    // Stops serving; callable from any thread, also before run().
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::shell
