// The certificate chain of an https server is checked before anything is
// sent to it, for every caller: the table runs against the openssl servers
// that tls_chain_test.sh starts around this program. On Windows the trusted
// authority goes into the system's root store (the Wine prefix's) for the
// run; Linux's store is the system's own, so there the trusted_ca_file route
// stands in for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"
#include "distribution/dist_client.h"
#include "distribution/dist_update.h"
#include "duradod/descriptor.h"
#include "launcher/launcher.h"
#include "net/http_client.h"
#include "support/fake_dist_service.h"
#include "support/files.h"
#include "support/http_fetch.h"
#include "support/log_capture.h"
#include "support/running_server.h"
#include "support/scoped_home.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "zorvik_login/api_client.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Why each kind of chain is refused, in each system's words.
struct Reasons {
    std::string untrusted;
    std::string expired;
    std::string other_host;
};
#ifdef _WIN32
const Reasons kReasons{"refused the certificate of localhost: no trusted certificate authority issued it",
                       "refused the certificate of localhost: it has expired or is not valid yet",
                       "refused the certificate of localhost: it was issued for another host name"};
#else
const Reasons kReasons{"SSL certificate problem: unable to get local issuer certificate",
                       "SSL certificate problem: certificate has expired",
                       "SSL: no alternative certificate subject name matches target host name 'localhost'"};
#endif

// A server that gets a request it can't answer (the POSTs of the API calls)
// holds the transfer until this stall limit ends it.
http::Limits shortLimits() {
    http::Limits limits;
    limits.stall_timeout = std::chrono::seconds(10);
    return limits;
}

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The servers the script started: a folder of certificates and logs, and a
// port for each server.
struct Servers {
    fs::path dir;

    // The script's folder is a Linux one; Wine shows the Linux root as Z:.
    static std::optional<Servers> fromEnvironment() {
        std::optional<std::string> dir = environment("ZORVIK_TLS_DIR");
        if (!dir) return std::nullopt;
#ifdef _WIN32
        return Servers{fs::path("Z:" + *dir)};
#else
        return Servers{fs::path(*dir)};
#endif
    }

    // "https://localhost:<port of the server `name`>" followed by `path`.
    std::string url(const std::string& name, const std::string& path = "/probe.txt") const {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "https://localhost:" + environment("ZORVIK_TLS_PORT_" + upper).value_or("0") + path;
    }

    std::string file(const std::string& name) const { return utf8FromPath(dir / name); }

    // How many requests for the probe file the server `name` has read.
    int probesServed(const std::string& name) const {
        const std::string log = test::readFile(dir / (name + ".log"));
        int count = 0;
        for (std::size_t at = log.find("FILE:probe.txt"); at != std::string::npos;
             at = log.find("FILE:probe.txt", at + 1))
            ++count;
        return count;
    }
};

#ifdef _WIN32
// The trusted authority in the machine's root store while the tests run,
// where the system's chain engine finds it for every user (Wine keeps the
// store in the prefix's registry); removed again at the end.
class SystemRoot {
public:
    explicit SystemRoot(const fs::path& pem) {
        const std::string text = test::readFile(pem);
        DWORD size = 0;
        if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            throw std::runtime_error("cannot read " + utf8FromPath(pem));
        std::string der(size, '\0');
        CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (store_ == nullptr ||
            !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                              size, CERT_STORE_ADD_REPLACE_EXISTING, &added_))
            throw std::runtime_error("cannot add the test's authority to the root store: error " +
                                     std::to_string(GetLastError()));
        // The registry store keeps changes to itself until they are committed.
        CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    ~SystemRoot() {
        if (added_ != nullptr) CertDeleteCertificateFromStore(added_);
        CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(store_, 0);
    }
    SystemRoot(const SystemRoot&) = delete;
    SystemRoot& operator=(const SystemRoot&) = delete;

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};
#endif

class TlsChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        http::globalInit();
        servers_ = Servers::fromEnvironment();
#ifdef _WIN32
        if (servers_) root_ = std::make_unique<SystemRoot>(servers_->dir / "trusted-ca.pem");
#endif
    }
    static void TearDownTestSuite() {
#ifdef _WIN32
        root_.reset();
#endif
    }

    void SetUp() override {
        if (!servers_) GTEST_SKIP() << "no TLS servers: run through tls_chain_test.sh";
    }

    // The CA file a request names when it trusts what the system trusts: none
    // on Windows, whose root store holds the test's authority; on Linux the
    // authority's own file, since the system's store stays untouched.
    static std::string systemTrust() {
#ifdef _WIN32
        return {};
#else
        return servers_->file("trusted-ca.pem");
#endif
    }

    static inline std::optional<Servers> servers_;
#ifdef _WIN32
    static inline std::unique_ptr<SystemRoot> root_;
#endif
};

// Each server once: the trusted one answers; the others are refused with the
// chain's reason before the request reaches them. A CA file replaces the
// system's authorities rather than adding to them.
TEST_F(TlsChain, OnlyAChainTheSystemTrustsForTheHostGetsTheRequest) {
    struct Case {
        const char* name;
        std::string server;
        std::string trusted_ca_file;
        // Empty when the request is answered.
        std::string error;
    };
    const Servers& s = *servers_;
    const Case cases[] = {
        {"the trusted authority", "trusted", systemTrust(), ""},
        {"another authority", "other", systemTrust(), kReasons.untrusted},
        {"an expired certificate", "expired", systemTrust(), kReasons.expired},
        {"a certificate for another host name", "elsewhere", systemTrust(), kReasons.other_host},
        {"another authority named in the CA file", "other", s.file("other-ca.pem"), ""},
        {"the system's authority left out of the CA file", "trusted", s.file("other-ca.pem"), "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int served_before = s.probesServed(c.server);
        http::Request request;
        request.url = s.url(c.server);
        request.trusted_ca_file = c.trusted_ca_file;
        request.limits = shortLimits();
        Result<test::Response> response = test::fetchWhole(request);
        if (c.error.empty()) {
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->head.status, 200);
            EXPECT_EQ(response->body, "served over TLS\n");
            EXPECT_EQ(s.probesServed(c.server), served_before + 1);
        } else {
            ASSERT_FALSE(response) << response->body;
            EXPECT_EQ(response.error().kind(), ErrorKind::refused) << response.error().text();
            if (c.error != "*") {
                EXPECT_THAT(response.error().text(), HasSubstr(c.error));
            }
            EXPECT_EQ(s.probesServed(c.server), served_before);
        }
    }
}

// A redirect leads to a new connection, whose chain is checked as the
// first one's was.
TEST_F(TlsChain, ARedirectToAnUntrustedChainIsRefused) {
    const Servers& s = *servers_;
    const int served_before = s.probesServed("other");
    test::RunningServer start([&](httplib::Server& server) {
        server.Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(s.url("other"));
        });
    });
    http::Request request;
    request.url = start.url("/moved");
    request.limits = shortLimits();
    request.limits.max_redirects = 1;
    request.trusted_ca_file = systemTrust();
    Result<test::Response> response = test::fetchWhole(request);
    ASSERT_FALSE(response) << response->body;
    EXPECT_THAT(response.error().text(), HasSubstr(kReasons.untrusted));
    EXPECT_EQ(s.probesServed("other"), served_before);
}

// The launcher's own callers name no CA file: each of them meets a server
// whose authority the system does not trust, and is refused with the
// chain's reason.
TEST_F(TlsChain, EveryCallerOfTheLauncherChecksTheChain) {
    const Servers& s = *servers_;
    const int served_before = s.probesServed("other");
    test::ScopedHome home;

    {
        SCOPED_TRACE("the tracking server");
        const Credentials account{"key", "alice", s.url("other", "")};
        Status checked = CheckCredentials(&account, shortLimits());
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error().text(), HasSubstr(kReasons.untrusted));
    }

    std::shared_ptr<Dist> dist = getDuradodDist();
    {
        SCOPED_TRACE("the distribution service");
        dist->ApiUrl = s.url("other", "/api/v1");
        Result<DistInfoResp> info =
            getDistInfo(*dist, "alice", "key", "zorvik_duradod", "master", "windows/amd64", shortLimits());
        ASSERT_FALSE(info);
        EXPECT_THAT(info.error().text(), HasSubstr(kReasons.untrusted));
    }

    {
        SCOPED_TRACE("the archive");
        test::FakeDistService service;
        dist->ApiUrl = service.apiUrl();
        test::writeZip(home.dir() / "published.zip", {{"app.txt", "new"}});
        service.publish("zorvik_duradod", "2.0", home.dir() / "published.zip");
        service.answer("get_dist_download_url", {200, R"({"url":")" + s.url("other") + R"(","expiration":5})"});
        Result<bool> installed = DoDistUpdate(*dist, "alice", "key", {}, shortLimits());
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().text(), HasSubstr(kReasons.untrusted));
        EXPECT_EQ(service.requestsTo("/get_dist_download_url").size(), 1u);
    }

    {
        SCOPED_TRACE("the launcher's self-update");
        test::LogCapture log;
        const fs::path executable = home.dir() / "app" / "zorvik-connect-launcher.exe";
        fs::create_directories(executable.parent_path());
        test::writeFile(executable, "running launcher");
        LauncherOptions options;
        options.executable = executable;
        options.launcher_download_url = s.url("other");
        options.launcher_public_key = "publisher key";
        options.launcher_version = "1.0.0";
        Launcher launcher({dist}, options);
        launcher.DoLauncherUpdate();
        launcher.waitForTasks();
        EXPECT_THAT(log.text(), HasSubstr("Failed to update launcher from " + s.url("other") + " err "));
        EXPECT_THAT(log.text(), HasSubstr(kReasons.untrusted));
        EXPECT_EQ(test::readFile(executable), "running launcher");
    }
    EXPECT_EQ(s.probesServed("other"), served_before);
}

}  // namespace
}  // namespace zorvik
