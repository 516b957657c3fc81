#include "distribution/dist_client.h"

#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "net/memory_sink.h"
#include "platform/platform.h"

namespace zorvik {
namespace {

// Requests keep their members in the order given; answers are only looked
// up, so they decode into the unordered form, whose building time grows
// linearly with the answer's size.
using RequestJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Every answer the launcher relies on is small; a longer one is not read
// further, so that a broken service can't exhaust memory.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;

// Compact, members in the order given. Text that is not valid UTF-8 is sent
// with replacement characters rather than ending the program.
std::string encode(const RequestJson& object) {
    return object.dump(-1, ' ', false, RequestJson::error_handler_t::replace);
}

std::string encode(const DistInfoReq& request) {
    return encode(RequestJson{{"app_name", request.App}, {"tag", request.Tag}, {"platform", request.Platform}});
}

std::string encode(const DistUrlReq& request) {
    return encode(RequestJson{{"app_name", request.App}, {"version", request.Version}, {"platform", request.Platform}});
}

// The member that fills the field `name`: the one spelled exactly so, else
// one spelled so in another letter case.
const Json* member(const Json& object, std::string_view name) {
    if (auto exact = object.find(name); exact != object.end()) return &*exact;
    const Json* match = nullptr;
    for (const auto& [key, value] : object.items()) {
        if (equalsIgnoringCase(key, name)) match = &value;
    }
    return match;
}

// Decodes the first JSON value of the body; whatever follows it is ignored.
Result<Json> parseFirstValue(std::string_view body) { return parseJson<Json>(body, JsonTrailing::ignored); }

// A null value, like a missing member, leaves the field as it is.
Status decodeText(const Json& object, std::string_view name, std::string& field) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string())
        return failf(ErrorKind::bad_data, "json: cannot decode %s into member \"%s\" of type string",
                     value->type_name(), name);
    field = value->get<std::string>();
    return {};
}

Status decodeInt64(const Json& object, std::string_view name, std::int64_t& field) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return {};
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        field = value->get<std::int64_t>();
        return {};
    }
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        field = static_cast<std::int64_t>(value->get<std::uint64_t>());
        return {};
    }
    return failf(ErrorKind::bad_data, "json: cannot decode %s %s into member \"%s\" of type int64", value->type_name(),
                 jsonShortText(*value), name);
}

// The body's first value must be an object (or null, which fills nothing).
Result<Json> decodeObject(std::string_view body, std::string_view record) {
    Result<Json> value = parseFirstValue(body);
    if (!value) return value;
    if (!value->is_object() && !value->is_null())
        return failf(ErrorKind::bad_data, "json: cannot decode %s into %s", value->type_name(), record);
    return value;
}

}  // namespace

Result<DistInfoResp> decodeDistInfoResp(std::string_view body) {
    Result<Json> object = decodeObject(body, "DistInfoResp");
    if (!object) return std::unexpected(object.error());
    DistInfoResp response;
    for (Status status :
         {decodeText(*object, "version", response.Version), decodeText(*object, "release_notes", response.ReleaseNotes),
          decodeText(*object, "md5", response.Md5)}) {
        if (!status) return std::unexpected(status.error());
    }
    return response;
}

Result<DistUrlResp> decodeDistUrlResp(std::string_view body) {
    Result<Json> object = decodeObject(body, "DistUrlResp");
    if (!object) return std::unexpected(object.error());
    DistUrlResp response;
    if (Status url = decodeText(*object, "url", response.Url); !url) return std::unexpected(url.error());
    if (Status expiration = decodeInt64(*object, "expiration", response.Expiration); !expiration)
        return std::unexpected(expiration.error());
    return response;
}

namespace {

// One call: POST, then a 200 status, then the decoded body.
template <typename Response, typename Decode>
Result<Response> call(const Dist& dist, const std::string& endpoint, const std::string& user,
                      const std::string& api_key, const std::string& body, const http::Limits& limits, Decode decode) {
    Result<ApiResponse> response = callApi(dist, endpoint, user, api_key, body, limits);
    if (!response) return std::unexpected(response.error());
    if (response->head.status != 200) return http::badStatus(response->head);
    return decode(response->body);
}

}  // namespace

Result<ApiResponse> callApi(const Dist& dist, const std::string& endpoint, const std::string& user,
                            const std::string& api_key, const std::string& body, const http::Limits& limits) {
    std::string url = sprintf("%s/%s", dist.ApiUrl, endpoint);
    logf("dist call api at %s\n", url);

    http::Request request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.headers = {
        {"Content-Type", "application/json"},
        {"Zorvik-Api-Key", api_key},
        {"Zorvik-User", user},
    };
    request.limits = limits;
    // The service receives the API key and names the archive to run: plain
    // http would hand both to anyone on the way. The local services for
    // tests and demonstrations listen on loopback.
    request.limits.https_only = true;
    // libcurl would send the key and user headers along to whatever origin
    // a redirect names.
    request.limits.same_origin_redirects = true;

    // Ends the transfer before the body of any other status than 200 is read.
    http::MemorySink sink(kMaxAnswerBytes, http::Overflow::fail);
    Result<http::ResponseHead> head = http::send(request, sink);
    if (!head) return std::unexpected(head.error());
    return ApiResponse{std::move(*head), std::move(sink.body())};
}

Result<DistInfoResp> getDistInfo(const Dist& dist, const std::string& user, const std::string& api_key,
                                 const std::string& app, const std::string& tag, const std::string& platform,
                                 const http::Limits& limits) {
    return call<DistInfoResp>(dist, "get_dist_info", user, api_key, encode(DistInfoReq{app, tag, platform}), limits,
                              decodeDistInfoResp);
}

Result<DistUrlResp> getDistUrl(const Dist& dist, const std::string& user, const std::string& api_key,
                               const std::string& app, const std::string& version, const std::string& platform,
                               const http::Limits& limits) {
    return call<DistUrlResp>(dist, "get_dist_download_url", user, api_key, encode(DistUrlReq{app, version, platform}),
                             limits, decodeDistUrlResp);
}

Result<std::optional<DistInfoResp>> UpdateToDist(const Dist& dist, const std::string& user, const std::string& api_key,
                                                 const http::Limits& limits) {
    std::string platform = platform::platformText();
    std::string tag = dist.GetTag();
    Result<DistInfoResp> info = getDistInfo(dist, user, api_key, dist.App, tag, platform, limits);
    if (!info) return failf("failed to get current %s dist info: %s", dist.App, info.error());
    if (dist.GetVersion() == info->Version) return std::nullopt;
    logf("update: version mismatch (%s != %s) for %s\n", dist.GetVersion(), info->Version, dist.App);
    return std::optional<DistInfoResp>(std::move(*info));
}

}  // namespace zorvik
