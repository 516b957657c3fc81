#include "platform/tls_chain.h"

#include <windows.h>

#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>

#include <schannel.h>
// For the SSL policy's SECURITY_FLAG_* checks.
#include <winhttp.h>

#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {
namespace {

struct CertificateDeleter {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
struct StoreDeleter {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct ChainDeleter {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateDeleter>;
using Store = std::unique_ptr<void, StoreDeleter>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// A PEM file of certificate authorities is small; anything larger is not one.
constexpr std::size_t kMaxCaFileBytes = 16 * 1024 * 1024;

std::unexpected<Error> refused(std::string_view host, std::string_view reason) {
    return failf(ErrorKind::refused, "refused the certificate of %s: %s", host, reason);
}

// The reason for the first error of a chain's trust status (CERT_TRUST_*),
// as chainReason words it; 0 when the chain has none.
DWORD statusError(DWORD status) {
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
    if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
    return status == CERT_TRUST_NO_ERROR ? 0 : static_cast<DWORD>(CERT_E_CHAINING);
}

// The reason a chain failed, in the words a user can act on; the code is
// kept for whoever reads the log.
std::string chainReason(DWORD code) {
    std::string reason;
    switch (static_cast<HRESULT>(code)) {
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
        case static_cast<HRESULT>(TRUST_E_CERT_SIGNATURE):
            reason = "no trusted certificate authority issued it";
            break;
        case CERT_E_EXPIRED:
            reason = "it has expired or is not valid yet";
            break;
        case CERT_E_CN_NO_MATCH:
            reason = "it was issued for another host name";
            break;
        case CERT_E_REVOKED:
            reason = "it has been revoked";
            break;
        case CERT_E_WRONG_USAGE:
            reason = "it is not meant for a server";
            break;
        default:
            reason = windows::systemMessage(code);
            if (reason.empty()) reason = "the system does not trust its chain";
            break;
    }
    return sprintf("%s (0x%08X)", reason, static_cast<unsigned>(code));
}

// The certificates of a PEM file in a store of their own. Fails with the
// file's error, or when the file holds no certificate the system can read.
Result<Store> loadCertificates(const std::string& path) {
    Result<std::string> text = readWholeFile(path, kMaxCaFileBytes);
    if (!text) return std::unexpected(text.error());
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return failf("certificate store: %s", windows::systemMessage(GetLastError()));
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t begin = text->find(kBegin); begin != std::string::npos; begin = text->find(kBegin, begin)) {
        const std::size_t end = text->find(kEnd, begin);
        if (end == std::string::npos) break;
        const std::string_view block(text->data() + begin, end + kEnd.size() - begin);
        begin = end + kEnd.size();
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            continue;
        std::string der(size, '\0');
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                             size, CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++added;
    }
    if (added == 0) return failf("%s: no certificate in it", path);
    return store;
}

// Whether `certificate` is one of those in `store`.
bool holds(HCERTSTORE store, const CERT_CONTEXT* certificate) {
    Certificate found(
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate, nullptr));
    return found != nullptr;
}

}  // namespace

Status checkServerChain(void* schannel_context, std::string_view host, const std::string& trusted_ca_file) {
    if (schannel_context == nullptr) return refused(host, "the connection has no Schannel session to check");
    const CERT_CONTEXT* presented = nullptr;
    const SECURITY_STATUS queried = QueryContextAttributesW(static_cast<CtxtHandle*>(schannel_context),
                                                            SECPKG_ATTR_REMOTE_CERT_CONTEXT, &presented);
    Certificate certificate(presented);
    if (queried != SEC_E_OK || !certificate)
        return refused(
            host, "the server presented no certificate (" + windows::systemMessage(static_cast<DWORD>(queried)) + ")");

    // A CA file's authorities are offered to the chain engine beside what
    // the server sent, and the chain must end in one of them. (An engine
    // with the file as its exclusive root would say the same, but Wine's
    // engine takes no such configuration.)
    Store roots;
    Store offered;
    HCERTSTORE extra = certificate->hCertStore;
    if (!trusted_ca_file.empty()) {
        Result<Store> loaded = loadCertificates(trusted_ca_file);
        if (!loaded) return refused(host, loaded.error().text());
        roots = std::move(*loaded);
        offered.reset(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        if (!offered || !CertAddStoreToCollection(offered.get(), certificate->hCertStore, 0, 0) ||
            !CertAddStoreToCollection(offered.get(), roots.get(), 0, 0))
            return refused(host, "certificate store: " + windows::systemMessage(GetLastError()));
        extra = offered.get();
    }

    // The chain is built from the system's stores and whatever intermediate
    // certificates the server sent with its own, for a server's use. No
    // revocation flags: Schannel's own check already asks about revocation,
    // at its best effort, and a second round of lookups would only add waits
    // where the lists can't be reached.
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof(chain_para);
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, extra, &chain_para, 0, nullptr, &built))
        return refused(host, chainReason(GetLastError()));
    Chain chain(built);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return refused(host, chainReason(static_cast<DWORD>(CERT_E_CHAINING)));

    // A root from the CA file is trusted although the system's store lacks it.
    DWORD ignored_status = 0;
    DWORD ignored_checks = 0;
    if (roots) {
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
        if (!holds(roots.get(), simple.rgpElement[simple.cElement - 1]->pCertContext))
            return refused(host, chainReason(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)));
        ignored_status = CERT_TRUST_IS_UNTRUSTED_ROOT;
        ignored_checks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    }

    std::wstring server_name = windows::widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof(ssl_para);
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.fdwChecks = ignored_checks;
    ssl_para.pwszServerName = server_name.data();
    CERT_CHAIN_POLICY_PARA policy_para{};
    policy_para.cbSize = sizeof(policy_para);
    policy_para.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS policy_status{};
    policy_status.cbSize = sizeof(policy_status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy_para, &policy_status))
        return refused(host, chainReason(GetLastError()));
    if (policy_status.dwError != 0) return refused(host, chainReason(policy_status.dwError));
    // The policy is what Windows bases its verdict on, but Wine's passes a
    // chain that ends below any root, so the chain's own status is read as
    // well; on Windows the policy has already failed any chain it marks.
    if (DWORD error = statusError(chain->TrustStatus.dwErrorStatus & ~ignored_status); error != 0)
        return refused(host, chainReason(error));
    return {};
}

}  // namespace zorvik::platform
