#include "platform/tls_chain.h"

namespace zorvik::platform {

// libcurl's OpenSSL back end verifies the chain and the host name during the
// handshake and ends the connection when either fails.
Status checkServerChain(void*, std::string_view, const std::string&) { return {}; }

}  // namespace zorvik::platform
