#include "support/raw_connection.h"

#include <cstdint>

namespace zorvik::test {
namespace {

#ifdef _WIN32
constexpr int kNoSignal = 0;
#else
// A write to a connection the server has closed must fail, not end the test.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

}  // namespace

RawConnection::RawConnection(int port) : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() { httplib::detail::close_socket(sock_); }

bool RawConnection::send(std::string_view data) {
    while (!data.empty()) {
        auto sent = ::send(sock_, data.data(), static_cast<int>(data.size()), kNoSignal);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string RawConnection::receiveAll() {
    std::string received;
    char buffer[4096];
    for (;;) {
        auto got = ::recv(sock_, buffer, sizeof buffer, 0);
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace zorvik::test
