#pragma once

// The proxy that the user's system settings choose for an address. curl reads
// proxies from the environment only; on Windows users and companies set them
// in the system's settings (a fixed proxy with its bypass list, automatic
// detection, or a PAC script), which the embedded page already follows.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::platform {

// The proxy that a Windows proxy list ("host:port", or
// "http=host:port;https=host:port", entries separated by ';' or white space)
// names for addresses of `scheme`, as "http://host:port"; none when the list
// names none for it. An entry without "scheme=" serves every scheme.
std::optional<std::string> proxyForScheme(std::string_view list, std::string_view scheme);

// Whether the bypass list (entries separated by ';', ',' or white space, '*'
// matching any run of characters, "<local>" matching names without a dot)
// sends `host` direct. Loopback names always go direct: no proxy can reach
// this machine's loopback.
bool bypassesProxy(std::string_view bypass, std::string_view host);

// The proxy the user's settings choose for `url` (whose scheme and host are
// given as well), as "scheme://host:port"; none for a direct connection, and
// always none on Linux, where the environment is the system's setting and
// curl reads it itself.
std::optional<std::string> systemProxyFor(std::string_view url, std::string_view scheme, std::string_view host);

// `proxy` without the user name and password it may carry, for the log.
std::string proxyWithoutCredentials(std::string_view proxy);

}  // namespace zorvik::platform
