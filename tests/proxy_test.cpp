// The proxy a request takes: the rules of the system's proxy texts (the same
// on every system), and on Windows the user's settings as the system keeps
// them, through a recording proxy on loopback.

#include "platform/proxy.h"

#include <gtest/gtest.h>
// cpp-httplib brings the system's socket headers, which must come before
// windows.h on Windows.
#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/environment.h"
#include "support/http_fetch.h"
#include "support/log_capture.h"
#include "support/running_server.h"

namespace zorvik {
namespace {

using test::RunningServer;

TEST(ProxyRules, TheListNamesTheProxyForEachScheme) {
    struct Case {
        const char* list;
        const char* scheme;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
        {"http=web:80;https=secure:443", "https", "http://secure:443"},
        {"http=web:80;https=secure:443", "http", "http://web:80"},
        {"HTTPS=secure:443 ftp=files:21", "https", "http://secure:443"},
        {"ftp=files:21;socks=s:1080", "https", std::nullopt},
        {"https=secure:443;fallback:3128", "http", "http://fallback:3128"},
        {"https=https://tls-proxy:443", "https", "https://tls-proxy:443"},
        {"", "https", std::nullopt},
        {" ; ", "https", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " for " + c.scheme);
        EXPECT_EQ(platform::proxyForScheme(c.list, c.scheme), c.proxy);
    }
}

TEST(ProxyRules, TheBypassListSendsMatchingHostsDirect) {
    struct Case {
        const char* bypass;
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"", "zorvik.example", false},
        {"", "localhost", true},
        {"", "127.0.0.1", true},
        {"", "[::1]", true},
        {"<local>", "intranet", true},
        {"<local>", "zorvik.example", false},
        {"*.corp;<local>", "build.corp", true},
        {"*.corp;<local>", "corp.example", false},
        {"*.CORP", "Build.corp", true},
        {"10.*, 192.168.*", "10.1.2.3", true},
        {"10.*, 192.168.*", "110.1.2.3", false},
        {"http://*.corp:8080", "build.corp", true},
        {"zorvik.example", "zorvik.example", true},
        {"zorvik.example", "sub.zorvik.example", false},
        {"*zorvik*", "a.zorvik.b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bypass) + " with " + c.host);
        EXPECT_EQ(platform::bypassesProxy(c.bypass, c.host), c.direct);
    }
}

TEST(ProxyRules, CredentialsNeverReachTheLog) {
    struct Case {
        const char* proxy;
        const char* shown;
    };
    const Case cases[] = {
        {"http://ann:secret@proxy:8080", "http://proxy:8080"},
        {"ann:secret@proxy:8080", "proxy:8080"},
        {"http://proxy:8080", "http://proxy:8080"},
        {"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        EXPECT_EQ(platform::proxyWithoutCredentials(c.proxy), c.shown);
    }
}

// A forward proxy on loopback that answers every request itself and records
// the request's target and Host header, as a proxy receives them.
class RecordingProxy {
public:
    RecordingProxy()
        : server_([this](httplib::Server& server) {
              server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard lock(mutex_);
                  seen_.push_back({request.target, request.get_header_value("Host")});
                  response.set_content("through the proxy", "text/plain");
              });
          }) {}

    struct Seen {
        std::string target;
        std::string host;
    };
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    RunningServer server_;
};

http::Request plainGet(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.limits.connect_timeout = std::chrono::seconds(5);
    return request;
}

// A host name outside ASCII reaches the network in its ASCII form: the proxy
// sees the name curl resolves (libidn2 on Linux, the system's IdnToAscii on
// Windows).
TEST(Proxy, HostNamesOutsideAsciiLeaveInTheirAsciiForm) {
    http::globalInit();
    RecordingProxy proxy;
    test::ScopedEnv http_proxy("http_proxy", "http://" + proxy.address());
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);

    Result<test::Response> response =
        test::fetchWhole(plainGet("http://b\xC3\xBC"
                                  "cher.example/stock"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "through the proxy");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].target, "http://xn--bcher-kva.example/stock");
    EXPECT_EQ(proxy.seen()[0].host, "xn--bcher-kva.example");
}

#ifdef _WIN32

// The current user's proxy settings as the system's settings page writes
// them (the connection settings blob of the Internet Settings key), set for
// one scope and restored afterwards.
class ScopedSystemProxy {
public:
    ScopedSystemProxy(const std::string& proxy, const std::string& bypass) {
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        DWORD size = 0;
        if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            saved_.emplace(size, '\0');
            RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()), &size);
        }
        std::string blob;
        auto dword = [&](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), sizeof value); };
        auto text = [&](const std::string& value) {
            dword(static_cast<DWORD>(value.size()));
            blob += value;
        };
        constexpr DWORD kVersion = 0x46, kDirect = 1, kFixedProxy = 2;
        dword(kVersion);
        dword(1);
        dword(kDirect | kFixedProxy);
        text(proxy);
        text(bypass);
        text("");
        blob.append(32, '\0');
        RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size()));
    }
    ~ScopedSystemProxy() {
        if (saved_)
            RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(saved_->data()),
                           static_cast<DWORD>(saved_->size()));
        else
            RegDeleteValueW(key_, kValue);
        RegCloseKey(key_);
    }
    ScopedSystemProxy(const ScopedSystemProxy&) = delete;
    ScopedSystemProxy& operator=(const ScopedSystemProxy&) = delete;

private:
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
    HKEY key_ = nullptr;
    std::optional<std::string> saved_;
};

TEST(Proxy, WithoutAProxyVariableTheUsersSystemSettingsDecide) {
    RecordingProxy proxy;
    test::ScopedEnv http_proxy("http_proxy", std::nullopt);
    test::ScopedEnv all_proxy("all_proxy", std::nullopt);
    ScopedSystemProxy settings("http=" + proxy.address() + ";ftp=elsewhere:21", "*.direct.invalid;<local>");
    test::LogCapture log;

    Result<test::Response> proxied = test::fetchWhole(plainGet("http://zorvik-proxied.example/api"));
    ASSERT_TRUE(proxied) << proxied.error().text();
    EXPECT_EQ(proxied->body, "through the proxy");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].target, "http://zorvik-proxied.example/api");
    EXPECT_NE(log.text().find("Using the system's proxy http://" + proxy.address() + " for zorvik-proxied.example"),
              std::string::npos)
        << log.text();

    // The bypass list and loopback go direct: the proxy sees neither.
    EXPECT_FALSE(test::fetchWhole(plainGet("http://zorvik.direct.invalid/api")));
    RunningServer direct([](httplib::Server& server) {
        server.Get("/here", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("direct", "text/plain");
        });
    });
    Result<test::Response> local = test::fetchWhole(plainGet(direct.url("/here")));
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_EQ(local->body, "direct");
    EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST(Proxy, AProxyVariableWinsOverTheSystemSettings) {
    RecordingProxy system_proxy;
    RecordingProxy variable_proxy;
    ScopedSystemProxy settings(system_proxy.address(), "");
    test::ScopedEnv http_proxy("http_proxy", "http://" + variable_proxy.address());

    Result<test::Response> response = test::fetchWhole(plainGet("http://zorvik-proxied.example/api"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(variable_proxy.seen().size(), 1u);
    EXPECT_TRUE(system_proxy.seen().empty());
}

#endif

}  // namespace
}  // namespace zorvik
