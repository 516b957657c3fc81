// The user's proxy settings through WinHTTP: the current user's
// configuration (as the system's settings and the browser engine keep it),
// automatic detection and PAC scripts evaluated for each address.

#include <windows.h>

#include <winhttp.h>

#include <memory>

#include "platform/proxy.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {
namespace {

using windows::narrow;
using windows::widen;

struct GlobalText {
    void operator()(wchar_t* text) const { GlobalFree(text); }
};
using OwnedText = std::unique_ptr<wchar_t, GlobalText>;

struct InternetHandle {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using OwnedSession = std::unique_ptr<void, InternetHandle>;

std::string textOf(const OwnedText& text) { return text ? narrow(text.get()) : std::string(); }

// How long automatic detection and a PAC script's download may take: past
// that the request goes on with the fixed settings, or direct.
constexpr int kDiscoveryTimeoutMs = 10000;

struct AutomaticResult {
    bool answered = false;
    std::optional<std::string> proxy;
};

AutomaticResult automaticProxy(std::string_view url, std::string_view scheme, bool detect, const OwnedText& script) {
    OwnedSession session(WinHttpOpen(L"zorvik-connect-launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    if (!session) return {};
    WinHttpSetTimeouts(session.get(), kDiscoveryTimeoutMs, kDiscoveryTimeoutMs, kDiscoveryTimeoutMs,
                       kDiscoveryTimeoutMs);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (script) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.get();
    }
    // A PAC script behind the company's sign-in is fetched with the user's
    // own logon, as the browser does.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring address = widen(url);
    if (!WinHttpGetProxyForUrl(session.get(), address.c_str(), &options, &info)) return {};
    OwnedText proxy(info.lpszProxy);
    OwnedText bypass(info.lpszProxyBypass);
    AutomaticResult result;
    result.answered = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy)
        result.proxy = proxyForScheme(textOf(proxy), scheme);
    return result;
}

}  // namespace

std::optional<std::string> systemProxyFor(std::string_view url, std::string_view scheme, std::string_view host) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
    OwnedText fixed(settings.lpszProxy);
    OwnedText bypass(settings.lpszProxyBypass);
    OwnedText script(settings.lpszAutoConfigUrl);
    if (bypassesProxy({}, host)) return std::nullopt;
    // The system tries automatic configuration first and falls back to the
    // fixed proxy when it finds none, as the browser engine does.
    if (settings.fAutoDetect || script) {
        AutomaticResult automatic = automaticProxy(url, scheme, settings.fAutoDetect != FALSE, script);
        if (automatic.answered) return automatic.proxy;
    }
    if (!fixed || bypassesProxy(textOf(bypass), host)) return std::nullopt;
    return proxyForScheme(textOf(fixed), scheme);
}

}  // namespace zorvik::platform
