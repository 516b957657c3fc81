// The local services as a launcher meets them: the real executable, asked
// over real HTTP, serving the archives of the sample application that the
// build packed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/process_helpers.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using nlohmann::json;
using test::md5Hex;
using test::Program;
using test::ScopedHome;
using test::TempDir;

constexpr std::string_view kQuery = R"([{"action": "query_server_information"}])";

std::filesystem::path sampleArchive(const std::string& version) {
    return std::filesystem::path(ZORVIK_SAMPLE_ARCHIVE_DIR) / ("dist_zorvik_duradod_" + version + ".zip");
}

// zorvik-local-services with the given arguments, asked for its addresses
// from the first line of its output.
class LocalServices {
public:
    explicit LocalServices(std::vector<std::string> args) : program_(ZORVIK_LOCAL_SERVICES_EXE, args) {
        if (!program_.waitForOutput("\n")) return;
        std::string output = program_.output();
        addresses_ = json::parse(output.substr(0, output.find('\n')), nullptr, false);
    }

    bool started() const { return addresses_.is_object() && addresses_.contains("tracking"); }
    std::string output() const { return program_.output(); }
    std::string tracking() const { return addresses_.value("tracking", ""); }
    std::string distApi() const { return addresses_.value("dist_api", ""); }
    std::string launcher() const { return addresses_.value("launcher", ""); }

    httplib::Client client() const {
        httplib::Client client(tracking());
        client.set_follow_location(false);
        return client;
    }

    httplib::Result api(const std::string& user, const std::string& key, std::string_view body = kQuery) const {
        return client().Post("/api", {{"Zorvik-User", user}, {"Zorvik-Api-Key", key}, {"Accept", "application/json"}},
                             std::string(body), "application/json");
    }

    httplib::Result dist(const std::string& endpoint, const json& body, const std::string& user = "alice",
                         const std::string& key = "alice-key") const {
        std::string path = distApi().substr(tracking().size()) + "/" + endpoint;
        return client().Post(path, {{"Zorvik-User", user}, {"Zorvik-Api-Key", key}}, body.dump(), "application/json");
    }

private:
    Program program_;
    json addresses_;
};

json distInfoRequest() {
    return {{"app_name", "zorvik_duradod"}, {"tag", "master"}, {"platform", platform::platformText()}};
}

json distUrlRequest(const std::string& version) {
    return {{"app_name", "zorvik_duradod"}, {"version", version}, {"platform", platform::platformText()}};
}

std::vector<std::string> twoAccountsTwoVersions() {
    return {"--user",    "alice",
            "--key",     "alice-key",
            "--user",    "bob",
            "--key",     "bob-key",
            "--archive", "1.0.0=" + sampleArchive("1.0.0").string(),
            "--archive", "1.1.0=" + sampleArchive("1.1.0").string()};
}

class LocalServicesTest : public ::testing::Test {
protected:
    ScopedHome home;
};

TEST_F(LocalServicesTest, FirstLineNamesTheAddressesOnLoopback) {
    LocalServices services({});
    ASSERT_TRUE(services.started()) << services.output();
    EXPECT_TRUE(services.tracking().starts_with("http://127.0.0.1:")) << services.tracking();
    EXPECT_NE(services.tracking(), "http://127.0.0.1:0");
    EXPECT_EQ(services.distApi(), services.tracking() + "/api/v1");
    EXPECT_EQ(services.launcher(), services.tracking() + "/download/zorvik-connect-launcher.exe");
}

TEST_F(LocalServicesTest, ApiAcceptsConfiguredAccountsWithServerInformationNamingTheDistService) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();
    for (auto [user, key] : {std::pair{"alice", "alice-key"}, std::pair{"bob", "bob-key"}}) {
        SCOPED_TRACE(user);
        auto answer = services.api(user, key);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        json body = json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(body.is_array()) << answer->body;
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(body[0]["config"]["api_url"], services.distApi());
    }
}

TEST_F(LocalServicesTest, ApiRefusesUnknownAccountsWith401) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();
    struct Case {
        const char* name;
        httplib::Headers headers;
    };
    std::vector<Case> cases = {
        {"wrong key", {{"Zorvik-User", "alice"}, {"Zorvik-Api-Key", "alice-kez"}}},
        {"another user's key", {{"Zorvik-User", "alice"}, {"Zorvik-Api-Key", "bob-key"}}},
        {"unknown user", {{"Zorvik-User", "carol"}, {"Zorvik-Api-Key", "alice-key"}}},
        {"empty key", {{"Zorvik-User", "alice"}, {"Zorvik-Api-Key", ""}}},
        {"no headers", {}},
        {"key given twice", {{"Zorvik-User", "alice"}, {"Zorvik-Api-Key", "x"}, {"Zorvik-Api-Key", "alice-key"}}},
        {"the demo account, not configured here", {{"Zorvik-User", "demo"}, {"Zorvik-Api-Key", "demo-key-0001"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = services.client().Post("/api", c.headers, std::string(kQuery), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
        EXPECT_EQ(answer->reason, "Unauthorized");
    }
}

TEST_F(LocalServicesTest, ExceptionRefuseModeAnswersAnExceptionObjectAndTheDemoAccountIsTheDefault) {
    LocalServices services({"--refuse-mode", "exception"});
    ASSERT_TRUE(services.started()) << services.output();

    auto refused = services.api("demo", "wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    json body = json::parse(refused->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << refused->body;
    EXPECT_TRUE(body.contains("exception"));

    auto accepted = services.api("demo", "demo-key-0001");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_TRUE(json::parse(accepted->body, nullptr, false).is_array()) << accepted->body;
}

TEST_F(LocalServicesTest, ApiRefusesMalformedQueries) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();
    for (std::string_view body : {"", "not json", "{}", "[]", "[1]", R"([{"act": "x"}])", R"([{"action": 1}])"}) {
        SCOPED_TRACE(body);
        auto answer = services.api("alice", "alice-key", body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
    }
    auto unknown = services.api("alice", "alice-key", R"([{"action": "drop_tables"}])");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 200);
    EXPECT_TRUE(json::parse(unknown->body, nullptr, false).contains("exception")) << unknown->body;
}

TEST_F(LocalServicesTest, DistInfoAnswersTheCurrentVersionWithItsArchivesRealMd5) {
    struct Case {
        const char* name;
        std::vector<std::string> extraArgs;
        std::string version;
    };
    std::vector<Case> cases = {
        {"the last archive given", {}, "1.1.0"},
        {"--current", {"--current", "1.0.0"}, "1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = twoAccountsTwoVersions();
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        LocalServices services(args);
        ASSERT_TRUE(services.started()) << services.output();
        auto answer = services.dist("get_dist_info", distInfoRequest(), "bob", "bob-key");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        json info = json::parse(answer->body, nullptr, false);
        EXPECT_EQ(info["version"], c.version);
        std::string archive = test::readFile(sampleArchive(c.version));
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(info["md5"], md5Hex(archive));
        EXPECT_TRUE(info["release_notes"].is_string());
    }
}

TEST_F(LocalServicesTest, DownloadAddressServesTheArchiveBytes) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();
    for (std::string version : {"1.0.0", "1.1.0"}) {
        SCOPED_TRACE(version);
        auto answer = services.dist("get_dist_download_url", distUrlRequest(version));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        json reply = json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(reply["url"].is_string()) << answer->body;
        EXPECT_TRUE(reply["expiration"].is_number_integer()) << answer->body;
        std::string url = reply["url"];
        ASSERT_TRUE(url.starts_with(services.tracking() + "/")) << url;

        // A plain GET with no account, as the launcher's download makes it.
        auto download = httplib::Client(services.tracking()).Get(url.substr(services.tracking().size()));
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
        EXPECT_EQ(download->get_header_value("Content-Length"), std::to_string(download->body.size()));
        EXPECT_TRUE(download->body == test::readFile(sampleArchive(version)));
    }
    auto unknown = httplib::Client(services.tracking()).Get("/archives/dist_zorvik_duradod_9.9.9.zip");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(LocalServicesTest, ArchiveReplacedWhileRunningIsAnsweredWithItsNewDigestAndBytes) {
    TempDir dir;
    std::filesystem::path archive = dir / "archive.zip";
    test::writeFile(archive, "first build");
    LocalServices services({"--user", "alice", "--key", "alice-key", "--archive", "2.0.0=" + archive.string()});
    ASSERT_TRUE(services.started()) << services.output();

    test::writeFile(archive, "second, longer build");
    auto info = services.dist("get_dist_info", distInfoRequest());
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200) << info->body;
    EXPECT_EQ(json::parse(info->body, nullptr, false)["md5"], md5Hex("second, longer build"));
    auto download = httplib::Client(services.tracking()).Get("/archives/dist_zorvik_duradod_2.0.0.zip");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body, "second, longer build");

    std::filesystem::remove(archive);
    auto gone = services.dist("get_dist_info", distInfoRequest());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 500);
    auto missing = httplib::Client(services.tracking()).Get("/archives/dist_zorvik_duradod_2.0.0.zip");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(LocalServicesTest, DistServiceRefusesWhatItDoesNotKnow) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();
    auto with = [](json body, const char* name, json value) {
        if (value.is_null())
            body.erase(name);
        else
            body[name] = value;
        return body;
    };
    struct Case {
        const char* name;
        const char* endpoint;
        json body;
        std::string key;
        int status;
    };
    std::vector<Case> cases = {
        {"info with an unknown key", "get_dist_info", distInfoRequest(), "bob-key", 401},
        {"url with an unknown key", "get_dist_download_url", distUrlRequest("1.0.0"), "", 401},
        {"info without a tag", "get_dist_info", with(distInfoRequest(), "tag", nullptr), "alice-key", 400},
        {"info whose tag is a number", "get_dist_info", with(distInfoRequest(), "tag", 1), "alice-key", 400},
        {"info as a list", "get_dist_info", json::array({distInfoRequest()}), "alice-key", 400},
        {"url without a version", "get_dist_download_url", with(distUrlRequest("1.0.0"), "version", nullptr),
         "alice-key", 400},
        {"info of another application", "get_dist_info", with(distInfoRequest(), "app_name", "other"), "alice-key",
         404},
        {"info of another tag", "get_dist_info", with(distInfoRequest(), "tag", "beta"), "alice-key", 404},
        {"info for another platform", "get_dist_info", with(distInfoRequest(), "platform", "darwin/arm64"), "alice-key",
         404},
        {"url of an unknown version", "get_dist_download_url", distUrlRequest("1.0.1"), "alice-key", 404},
        {"url of a version with a path in it", "get_dist_download_url", distUrlRequest("../1.0.0"), "alice-key", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = services.dist(c.endpoint, c.body, "alice", c.key);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
    }
}

TEST_F(LocalServicesTest, DistInfoWithoutArchivesIsNotFound) {
    LocalServices services({"--user", "alice", "--key", "alice-key"});
    ASSERT_TRUE(services.started()) << services.output();
    auto answer = services.dist("get_dist_info", distInfoRequest());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
}

TEST_F(LocalServicesTest, SignInPageSendsTheAccountBackToALoopbackAddress) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();

    // The launcher puts its return address into the query without encoding.
    auto page = services.client().Get("/user/api_credentials?redirect_url=http://localhost:5555");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
    EXPECT_NE(page->body.find(R"(value="http://localhost:5555")"), std::string::npos);
    EXPECT_EQ(page->body.find("alice-key"), std::string::npos);

    struct Case {
        const char* name;
        std::string redirect;
        httplib::Params form;
        std::string location;
    };
    std::vector<Case> cases = {
        {"typed account",
         "http://localhost:5555",
         {{"api_user", "alice"}, {"api_key", "alice-key"}},
         "http://localhost:5555?api_user=alice&api_key=alice-key"},
        {"picked account",
         "http://127.0.0.1:5555/cb",
         {{"demo", "bob"}},
         "http://127.0.0.1:5555/cb?api_user=bob&api_key=bob-key"},
        {"the launcher's secret path",
         "http://localhost:5555/0123456789abcdef0123456789abcdef",
         {{"demo", "bob"}},
         "http://localhost:5555/0123456789abcdef0123456789abcdef?api_user=bob&api_key=bob-key"},
        {"address with a query",
         "http://[::1]:5555/cb?state=1",
         {{"demo", "alice"}},
         "http://[::1]:5555/cb?state=1&api_user=alice&api_key=alice-key"},
        {"host in capitals",
         "http://LOCALHOST:5555/",
         {{"demo", "alice"}},
         "http://LOCALHOST:5555/?api_user=alice&api_key=alice-key"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.form.emplace("redirect_url", c.redirect);
        auto answer = services.client().Post("/user/api_credentials", c.form);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 303);
        EXPECT_EQ(answer->get_header_value("Location"), c.location);
    }

    for (const httplib::Params& form :
         {httplib::Params{{"redirect_url", "http://localhost:5555"}, {"api_user", "alice"}, {"api_key", "bob-key"}},
          httplib::Params{{"redirect_url", "http://localhost:5555"}, {"demo", "carol"}},
          httplib::Params{{"redirect_url", "http://localhost:5555"}}}) {
        auto refused = services.client().Post("/user/api_credentials", form);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_FALSE(refused->has_header("Location"));
    }
}

TEST_F(LocalServicesTest, SignInPageRefusesAddressesOffLoopback) {
    LocalServices services(twoAccountsTwoVersions());
    ASSERT_TRUE(services.started()) << services.output();
    for (const char* redirect : {
             "http://evil.example:5555/",
             "https://127.0.0.1:5555/",
             "http://127.0.0.1@evil.example/",
             "http://127.0.0.1:5555@evil.example/",
             "http://127.0.0.1.evil.example/",
             "http://localhost\\@evil.example/",
             "http://127.0.0.2/",
             "http://[::1/",
             "http://localhost:99999/",
             "http://localhost:0/",
             "http://localhost:5555/\r\nSet-Cookie: a=b",
             "//127.0.0.1:5555/",
             "javascript:alert(1)",
             "",
         }) {
        SCOPED_TRACE(redirect);
        httplib::Params params{{"redirect_url", redirect}};
        auto page = services.client().Get("/user/api_credentials", params, {});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        params.emplace("demo", "alice");
        auto signIn = services.client().Post("/user/api_credentials", params);
        ASSERT_TRUE(signIn);
        EXPECT_EQ(signIn->status, 400);
        EXPECT_FALSE(signIn->has_header("Location"));
    }
    auto missing = services.client().Get("/user/api_credentials");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
}

TEST_F(LocalServicesTest, PublishedLauncherIsServedOnlyWhenConfigured) {
    TempDir dir;
    std::string bytes = "published launcher\n";
    test::writeFile(dir / "launcher", bytes);
    test::writeFile(dir / "launcher.sig", "its signature");
    test::writeFile(dir / "unsigned", bytes);
    LocalServices with({"--launcher-file", (dir / "launcher").string()});
    LocalServices unsigned_launcher({"--launcher-file", (dir / "unsigned").string()});
    LocalServices without({});
    ASSERT_TRUE(with.started()) << with.output();
    ASSERT_TRUE(unsigned_launcher.started()) << unsigned_launcher.output();
    ASSERT_TRUE(without.started()) << without.output();
    std::string path = "/download/zorvik-connect-launcher.exe";
    ASSERT_EQ(with.launcher(), with.tracking() + path);

    auto served = httplib::Client(with.tracking()).Get(path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, bytes);
    auto signature = httplib::Client(with.tracking()).Get(path + ".sig");
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->status, 200);
    EXPECT_EQ(signature->body, "its signature");
    for (LocalServices* services : {&unsigned_launcher, &without}) {
        auto no_signature = httplib::Client(services->tracking()).Get(path + ".sig");
        ASSERT_TRUE(no_signature);
        EXPECT_EQ(no_signature->status, 404);
    }
    auto absent = httplib::Client(without.tracking()).Get(path);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 404);
}

TEST_F(LocalServicesTest, DownloadRateSpreadsAnArchiveOverTheTimeItsSizeAsks) {
    TempDir dir;
    std::string bytes(4000, 'z');
    test::writeFile(dir / "archive.zip", bytes);
    test::writeFile(dir / "settings.json", R"({"download_rate": 4000})");
    std::string archive = "3.0.0=" + (dir / "archive.zip").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"argument", {"--archive", archive, "--download-rate", "4000"}},
        {"settings file", {"--config", (dir / "settings.json").string(), "--archive", archive}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServices services(c.args);
        ASSERT_TRUE(services.started()) << services.output();
        auto started = std::chrono::steady_clock::now();
        auto download = httplib::Client(services.tracking()).Get("/archives/dist_zorvik_duradod_3.0.0.zip");
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
        EXPECT_TRUE(download->body == bytes);
        // The last eighth of a second's part leaves at 7/8 s; unpaced, the
        // whole file is there within milliseconds.
        EXPECT_GE(took, std::chrono::milliseconds(800));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST_F(LocalServicesTest, SettingsFileIsReadAndArgumentsAddToIt) {
    TempDir dir;
    std::filesystem::copy_file(sampleArchive("1.0.0"), dir / "old.zip");
    test::writeFile(dir / "settings.json", R"({"accounts": [{"user": "erin", "key": "erin-key"}],
        "archives": [{"version": "1.0.0", "path": "old.zip", "release_notes": "first"}]})");
    LocalServices services({"--config", (dir / "settings.json").string(), "--user", "frank", "--key", "frank-key"});
    ASSERT_TRUE(services.started()) << services.output();

    auto info = services.dist("get_dist_info", distInfoRequest(), "erin", "erin-key");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200) << info->body;
    json body = json::parse(info->body, nullptr, false);
    EXPECT_EQ(body["version"], "1.0.0");
    EXPECT_EQ(body["release_notes"], "first");
    auto frank = services.api("frank", "frank-key");
    ASSERT_TRUE(frank);
    EXPECT_EQ(frank->status, 200);
}

TEST_F(LocalServicesTest, BadSettingsEndTheProgramWithStatus2) {
    TempDir dir;
    test::writeFile(dir / "broken.json", "{\"port\": \"eighty\"}");
    std::string archive = "1.0.0=" + sampleArchive("1.0.0").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Case> cases = {
        {"user without key", {"--user", "alice"}, "--user alice has no --key"},
        {"key without user", {"--key", "alice-key"}, "--key must follow a --user"},
        {"missing archive file",
         {"--archive", "1.0.0=" + (dir / "missing.zip").string()},
         "archive of version 1.0.0: cannot read " + (dir / "missing.zip").string() + ": No such file or directory"},
        {"archive without version",
         {"--archive", sampleArchive("1.0.0").string()},
         "--archive wants VERSION=PATH, not \"" + sampleArchive("1.0.0").string() + "\""},
        {"version with a slash",
         {"--archive", "1/0=" + sampleArchive("1.0.0").string()},
         "version \"1/0\": use only letters, digits and . _ + ~ -"},
        {"version given twice", {"--archive", archive, "--archive", archive}, "version 1.0.0 is given twice"},
        {"current version without archive",
         {"--archive", archive, "--current", "2.0.0"},
         "the current version 2.0.0 has no archive"},
        {"unknown refuse mode", {"--refuse-mode", "403"}, "refuse mode must be 401 or exception, not \"403\""},
        {"port out of range", {"--port", "70000"}, "port must be a number from 0 to 65535, not \"70000\""},
        {"negative download rate",
         {"--download-rate", "-1"},
         "download rate must be a number of bytes a second (0: unlimited), not \"-1\""},
        {"missing launcher file",
         {"--launcher-file", (dir / "missing").string()},
         "launcher file " + (dir / "missing").string() + " is not a readable file"},
        {"settings file with a wrong type",
         {"--config", (dir / "broken.json").string()},
         (dir / "broken.json").string() + ": \"port\" must be a whole number"},
        {"unknown option", {"--verbose"}, "unknown option --verbose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(ZORVIK_LOCAL_SERVICES_EXE, c.args);
        EXPECT_EQ(program.exitStatus(), 2) << program.output();
        EXPECT_EQ(program.output(),
                  test::textLines("zorvik-local-services: " + c.error + "\n(--help lists the options)\n"));
    }
}

}  // namespace
}  // namespace zorvik
