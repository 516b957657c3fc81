#pragma once

// The check of a TLS server's certificate chain that the system's own HTTP
// stack makes, for a TLS library that leaves it to its caller.

#include <string>
#include <string_view>

#include "core/error.h"

namespace zorvik::platform {

// Checks the certificate chain that the server of an established TLS session
// presented, for `host`, as the system's HTTP stack does: against the
// system's trusted roots, or only against the certificates in the PEM file
// `trusted_ca_file` when one is named. `schannel_context` is the session's
// Schannel context (what libcurl's Schannel back end reports as
// CURLINFO_TLS_SSL_PTR), null when another TLS library holds the session.
// Fails (kind refused) with "refused the certificate of <host>: <the chain's
// reason>", also on Windows for a session that is not Schannel's. On Linux
// OpenSSL has checked the chain during the handshake already, so this
// succeeds at once.
Status checkServerChain(void* schannel_context, std::string_view host, const std::string& trusted_ca_file);

}  // namespace zorvik::platform
