#pragma once

#include <string>

namespace zorvik {

// One tracking-server account. ServerUrl is the server's base address as the
// user gave it, possibly with a trailing "/".
struct Credentials {
    std::string ApiKey;
    std::string ApiUser;
    std::string ServerUrl;

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace zorvik
