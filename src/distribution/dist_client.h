#pragma once

// The distribution service client: which version of a managed application is
// current, and where its archive can be downloaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "duradod/descriptor.h"
#include "net/http_client.h"

namespace zorvik {

// Request of "get_dist_info"; sent as {"app_name","tag","platform"}.
struct DistInfoReq {
    std::string App;
    std::string Tag;
    std::string Platform;
};

// Answer of "get_dist_info". Md5 is the archive's digest in lowercase
// hexadecimal.
struct DistInfoResp {
    std::string Version;
    std::string ReleaseNotes;
    std::string Md5;
};

// Request of "get_dist_download_url"; sent as {"app_name","version","platform"}.
struct DistUrlReq {
    std::string App;
    std::string Version;
    std::string Platform;
};

// Answer of "get_dist_download_url".
struct DistUrlResp {
    std::string Url;
    std::int64_t Expiration = 0;
};

// A response of the service. The body is read only when the status is 200;
// any other response is closed unread, since only its status line matters.
struct ApiResponse {
    http::ResponseHead head;
    std::string body;
};

// The answer of "get_dist_info" from the first JSON value of its body: an
// object whose members are matched exactly, else ignoring case, or null,
// which fills nothing. Fails (kind bad_data) with the decoder's text for
// anything else.
Result<DistInfoResp> decodeDistInfoResp(std::string_view body);

// The same for "get_dist_download_url"; an "expiration" that is not a 64-bit
// integer is a decoding error too.
Result<DistUrlResp> decodeDistUrlResp(std::string_view body);

// POSTs `body` as JSON to "<ApiUrl>/<endpoint>" with the account's headers,
// following up to nine redirects within the address's own origin, over https
// only (plain http only to a loopback host, redirects included). Any status
// is a success here; fails (kind refused) with "refused <url>: ..." for
// another address, before anything is sent, with "refused a redirect to
// <url>: ..." for a redirect to plain http elsewhere or to another origin,
// before anything is sent there, and with libcurl's text when the address
// can't be used or the transfer fails.
Result<ApiResponse> callApi(const Dist& dist, const std::string& endpoint, const std::string& user,
                            const std::string& api_key, const std::string& body, const http::Limits& limits = {});

// Asks "get_dist_info" for the current version. Fails with callApi's error,
// "bad status: <code and reason>" for a status other than 200, or the
// decoder's error for a body that isn't the expected JSON.
Result<DistInfoResp> getDistInfo(const Dist& dist, const std::string& user, const std::string& api_key,
                                 const std::string& app, const std::string& tag, const std::string& platform,
                                 const http::Limits& limits = {});

// Asks "get_dist_download_url" where a version's archive is; fails as
// getDistInfo does (an "expiration" that is not a 64-bit integer, such as
// 1.5, is a decoding error).
Result<DistUrlResp> getDistUrl(const Dist& dist, const std::string& user, const std::string& api_key,
                               const std::string& app, const std::string& version, const std::string& platform,
                               const http::Limits& limits = {});

// The service's answer when it names a version other than the installed one
// (compared byte for byte), nothing when the installation is current. Fails
// with "failed to get current <App> dist info: <reason>".
Result<std::optional<DistInfoResp>> UpdateToDist(const Dist& dist, const std::string& user, const std::string& api_key,
                                                 const http::Limits& limits = {});

}  // namespace zorvik
