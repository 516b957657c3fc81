// The rules of the Windows proxy settings' texts, the same on every system so
// that they are tested everywhere.

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "platform/proxy.h"

namespace zorvik::platform {
namespace {

std::vector<std::string_view> entries(std::string_view list, std::string_view separators) {
    std::vector<std::string_view> found;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find_first_of(separators, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) found.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// '*' matches any run of characters; letters compare without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && equalsIgnoringCase(pattern.substr(p, 1), text.substr(t, 1))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool isLoopback(std::string_view host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return equalsIgnoringCase(host, "localhost") || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::optional<std::string> proxyForScheme(std::string_view list, std::string_view scheme) {
    std::optional<std::string_view> general;
    std::optional<std::string_view> specific;
    for (std::string_view entry : entries(list, "; \t\r\n")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!general) general = entry;
        } else if (!specific && equalsIgnoringCase(entry.substr(0, equals), scheme) && equals + 1 < entry.size()) {
            specific = entry.substr(equals + 1);
        }
    }
    std::optional<std::string_view> chosen = specific ? specific : general;
    if (!chosen) return std::nullopt;
    // Without a scheme of its own a Windows proxy is an HTTP proxy, which is
    // curl's reading too; the scheme is written out so that the log says so.
    if (chosen->find("://") != std::string_view::npos) return std::string(*chosen);
    return "http://" + std::string(*chosen);
}

bool bypassesProxy(std::string_view bypass, std::string_view host) {
    if (isLoopback(host)) return true;
    for (std::string_view entry : entries(bypass, ";, \t\r\n")) {
        if (equalsIgnoringCase(entry, "<local>")) {
            if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
            continue;
        }
        // An entry may name the scheme ("http://*.corp") and a port; the host
        // part decides here, as addresses reach this with their default ports.
        if (std::size_t scheme_end = entry.find("://"); scheme_end != std::string_view::npos)
            entry.remove_prefix(scheme_end + 3);
        if (!entry.starts_with('[')) {
            if (std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) entry = entry.substr(0, colon);
        }
        if (wildcardMatch(entry, host)) return true;
    }
    return false;
}

std::string proxyWithoutCredentials(std::string_view proxy) {
    const std::size_t scheme_end = proxy.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t at = proxy.find('@', authority);
    if (at == std::string_view::npos) return std::string(proxy);
    const std::size_t slash = proxy.find('/', authority);
    if (slash != std::string_view::npos && slash < at) return std::string(proxy);
    return std::string(proxy.substr(0, authority)) + std::string(proxy.substr(at + 1));
}

}  // namespace zorvik::platform
