#include "distribution/dist_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fake_dist_service.h"
#include "support/log_capture.h"
#include "support/scoped_home.h"

namespace zorvik {
namespace {

using test::FakeDistService;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

class DistClient : public ::testing::Test {
protected:
    DistClient() {
        dist_.ApiUrl = service_.apiUrl();
        dist_.App = "zorvik_duradod";
        dist_.GetTag = [] { return "master"; };
        dist_.GetVersion = [this] { return installed_; };
    }

    // Makes get_dist_info answer 200 with `body`.
    void infoBody(const std::string& body) { service_.answer("get_dist_info", {200, body}); }

    test::ScopedHome home_;
    FakeDistService service_;
    Dist dist_;
    std::string installed_;
};

TEST_F(DistClient, SendsCompactBodiesAndTheAccountHeaders) {
    test::LogCapture log;
    infoBody(R"({"version":"2.0.1","md5":"0123"})");
    service_.answer("get_dist_download_url", {200, R"({"url":"http://example.invalid/a.zip","expiration":5})"});
    ASSERT_TRUE(getDistInfo(dist_, "alice", "secret-key", "zorvik_duradod", "master", "linux/amd64"));
    ASSERT_TRUE(getDistUrl(dist_, "alice", "secret-key", "zorvik_duradod", "2.0.1", "linux/amd64"));

    std::vector<FakeDistService::Request> requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/get_dist_info");
    EXPECT_EQ(requests[0].body, R"({"app_name":"zorvik_duradod","tag":"master","platform":"linux/amd64"})");
    EXPECT_EQ(requests[1].path, "/api/v1/get_dist_download_url");
    EXPECT_EQ(requests[1].body, R"({"app_name":"zorvik_duradod","version":"2.0.1","platform":"linux/amd64"})");
    for (const FakeDistService::Request& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_THAT(request.headers, Contains(Pair("Content-Type", "application/json")));
        EXPECT_THAT(request.headers, Contains(Pair("Zorvik-User", "alice")));
        EXPECT_THAT(request.headers, Contains(Pair("Zorvik-Api-Key", "secret-key")));
    }
    EXPECT_THAT(log.lines(), ElementsAre("dist call api at " + service_.apiUrl() + "/get_dist_info",
                                         "dist call api at " + service_.apiUrl() + "/get_dist_download_url"));
    EXPECT_THAT(log.text(), Not(HasSubstr("secret-key")));
}

TEST_F(DistClient, DecodesInfoMembersIgnoringCaseAndPrefersAnExactMatch) {
    struct Case {
        const char* name;
        const char* body;
        DistInfoResp expected;
    };
    const Case cases[] = {
        {"lower case", R"({"version":"1.2.0","md5":"abc"})", {"1.2.0", "", "abc"}},
        {"other cases, extra members",
         R"({"Version":"1.2.0","MD5":"abc","RELEASE_NOTES":"n","extra":[1]})",
         {"1.2.0", "n", "abc"}},
        {"exact match wins wherever it stands", R"({"VERSION":"a","version":"b","Version":"c"})", {"b", "", ""}},
        {"else the last match", R"({"VERSION":"a","Version":"c"})", {"c", "", ""}},
        {"null leaves a field empty", R"({"version":null,"md5":"x"})", {"", "", "x"}},
        {"only the first value counts", R"({"version":"1"} {"version":"2"} trailing)", {"1", "", ""}},
        {"empty object", "{}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        infoBody(c.body);
        Result<DistInfoResp> info = getDistInfo(dist_, "alice", "key", "zorvik_duradod", "master", "linux/amd64");
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->Version, c.expected.Version);
        EXPECT_EQ(info->ReleaseNotes, c.expected.ReleaseNotes);
        EXPECT_EQ(info->Md5, c.expected.Md5);
    }
}

TEST_F(DistClient, DecodesExpirationAsASigned64BitInteger) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> expiration;  // none: decoding fails
        std::string error;
    };
    const Case cases[] = {
        {R"({"url":"u","expiration":1893456000})", 1893456000, ""},
        {R"({"url":"u","expiration":-5})", -5, ""},
        {R"({"url":"u"})", 0, ""},
        {R"({"url":"u","expiration":9223372036854775807})", INT64_MAX, ""},
        {R"({"url":"u","expiration":9223372036854775808})", std::nullopt,
         R"(json: cannot decode number 9223372036854775808 into member "expiration" of type int64)"},
        {R"({"url":"u","expiration":1.5})", std::nullopt,
         R"(json: cannot decode number 1.5 into member "expiration" of type int64)"},
        {R"({"url":"u","expiration":1e3})", std::nullopt,
         R"(json: cannot decode number 1000.0 into member "expiration" of type int64)"},
        {R"({"url":"u","expiration":"soon"})", std::nullopt,
         R"(json: cannot decode string "soon" into member "expiration" of type int64)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service_.answer("get_dist_download_url", {200, c.body});
        Result<DistUrlResp> url = getDistUrl(dist_, "alice", "key", "zorvik_duradod", "1.0", "linux/amd64");
        if (c.expiration) {
            ASSERT_TRUE(url) << url.error().text();
            EXPECT_EQ(url->Url, "u");
            EXPECT_EQ(url->Expiration, *c.expiration);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), Error(ErrorKind::bad_data, c.error));
        }
    }
}

TEST_F(DistClient, BodiesOfTheWrongShapeGiveTheDecoderError) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"",
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"not json",
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
         "invalid literal; last read: 'no'"},
        {"[1,2]", "json: cannot decode array into DistInfoResp"},
        {"\"text\"", "json: cannot decode string into DistInfoResp"},
        {R"({"version":5})", R"(json: cannot decode number into member "version" of type string)"},
        {R"({"md5":{"a":1}})", R"(json: cannot decode object into member "md5" of type string)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        infoBody(c.body);
        Result<DistInfoResp> info = getDistInfo(dist_, "alice", "key", "zorvik_duradod", "master", "linux/amd64");
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), Error(ErrorKind::bad_data, c.error));
    }
}

TEST_F(DistClient, StatusOtherThan200IsBadStatus) {
    service_.answer("get_dist_info", {404, R"({"version":"9.9"})"});
    Result<DistInfoResp> info = getDistInfo(dist_, "alice", "key", "zorvik_duradod", "master", "linux/amd64");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), Error(ErrorKind::refused, "bad status: 404 Not Found"));
}

TEST_F(DistClient, TrailingSlashInApiUrlIsSentAsADoubleSlash) {
    dist_.ApiUrl = service_.apiUrl() + "/";
    Result<DistInfoResp> info = getDistInfo(dist_, "alice", "key", "zorvik_duradod", "master", "linux/amd64");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "bad status: 404 Not Found");
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].path, "/api/v1//get_dist_info");
}

TEST_F(DistClient, UpdateToDistComparesVersionsByteForByte) {
    struct Case {
        const char* name;
        std::string installed;
        const char* body;
        bool update;
    };
    const Case cases[] = {
        {"same version", "1.2.0", R"({"version":"1.2.0","md5":"m"})", false},
        {"line break counts", "1.2.0\n", R"({"version":"1.2.0","md5":"m"})", true},
        {"older at the service", "1.3.0", R"({"version":"1.2.0","md5":"m"})", true},
        {"nothing installed", "", R"({"version":"1.2.0","md5":"m"})", true},
        {"nothing on either side", "", "{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installed_ = c.installed;
        infoBody(c.body);
        Result<std::optional<DistInfoResp>> update = UpdateToDist(dist_, "alice", "key");
        ASSERT_TRUE(update) << update.error().text();
        EXPECT_EQ(update->has_value(), c.update);
        if (c.update) {
            EXPECT_EQ((*update)->Md5, "m");
        }
    }
}

TEST_F(DistClient, UpdateToDistAsksWithTagAndPlatformAndLogsTheMismatch) {
    test::LogCapture log;
    installed_ = "1.0\n";
    infoBody(R"({"version":"2.0","md5":"m"})");
    ASSERT_TRUE(UpdateToDist(dist_, "alice", "key"));
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].body,
              R"({"app_name":"zorvik_duradod","tag":"master","platform":")" + platform::platformText() + R"("})");
    // The installed version's line break shows, escaped, inside its one record.
    EXPECT_THAT(log.lines(), ElementsAre("dist call api at " + service_.apiUrl() + "/get_dist_info",
                                         "update: version mismatch (1.0\\n != 2.0) for zorvik_duradod"));
}

TEST_F(DistClient, UpdateToDistWrapsFailuresOnce) {
    service_.requireAccount("alice", "right-key");
    Result<std::optional<DistInfoResp>> update = UpdateToDist(dist_, "alice", "wrong-key");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), Error(ErrorKind::refused,
                                    "failed to get current zorvik_duradod dist info: bad status: 401 Unauthorized"));

    dist_.ApiUrl = "no scheme here";
    update = UpdateToDist(dist_, "alice", "right-key");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().text(), "failed to get current zorvik_duradod dist info: Bad scheme");
}

}  // namespace
}  // namespace zorvik
