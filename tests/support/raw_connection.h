#pragma once

// A plain TCP connection to 127.0.0.1, for sending what no browser would.

// cpp-httplib brings the system's socket headers (Winsock on Windows).
#include <httplib.h>

#include <string>
#include <string_view>

namespace zorvik::test {

class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // False once the server has closed the connection.
    bool send(std::string_view data);

    // What the server sent until it closed the connection or reset it.
    std::string receiveAll();

private:
    socket_t sock_;
    bool connected_ = false;
};

}  // namespace zorvik::test
