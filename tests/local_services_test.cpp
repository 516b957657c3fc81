// The local services as a launcher meets them: the real executable, asked
// over real HTTP, serving the archives of the sample application that the
// build packed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using nlohmann::json;
using test::ScopedHome;
using test::TempDir;

constexpr std::string_view kQuery = R"([{"action": "query_server_information"}])";

std::filesystem::path sampleArchive(const std::string& version) {
    return std::filesystem::path(ZORVIK_SAMPLE_ARCHIVE_DIR) / ("dist_zorvik_duradod_" + version + ".zip");
}

std::string md5Hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A started program whose standard output and error go to a file.
class Program {
public:
    Program(const std::filesystem::path& executable, const std::vector<std::string>& args)
        : output_(dir_ / "output.txt") {
        auto started = platform::spawn(executable, args, platform::Detach::no, output_);
        if (started)
            process_ = *started;
        else
            ADD_FAILURE() << "cannot start " << executable << ": " << started.error().text();
    }
    ~Program() {
        if (!process_ || status_ >= 0) return;
        ::kill(process_->pid, SIGTERM);
        test::waitForExit(*process_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string output() const { return test::readFile(output_); }
    bool waitForOutput(std::string_view text) const {
        return test::eventually([&] { return output().find(text) != std::string::npos || ended(); }) &&
               output().find(text) != std::string::npos;
    }
    bool ended() const { return !process_ || platform::hasEnded(*process_, &status_); }
    // The exit status once the program ended; nullopt when it still runs
    // after the helper's limit.
    std::optional<int> exitStatus() {
        if (!process_) return std::nullopt;
        if (status_ >= 0) return status_;
        auto status = test::waitForExit(*process_);
        if (status) status_ = *status;
        return status;
    }
    std::optional<platform::Process> process() const { return process_; }

private:
    TempDir dir_;
    std::filesystem::path output_;
    std::optional<platform::Process> process_;
    mutable int status_ = -1;
};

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
        {"info for another platform", "get_dist_info", with(distInfoRequest(), "platform", "windows/amd64"),
         "alice-key", 404},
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
    LocalServices with({"--launcher-file", (dir / "launcher").string()});
    LocalServices without({});
    ASSERT_TRUE(with.started()) << with.output();
    ASSERT_TRUE(without.started()) << without.output();
    std::string path = "/download/zorvik-connect-launcher.exe";
    ASSERT_EQ(with.launcher(), with.tracking() + path);

    auto served = httplib::Client(with.tracking()).Get(path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, bytes);
    auto absent = httplib::Client(without.tracking()).Get(path);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 404);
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
    };
    std::vector<Case> cases = {
        {"user without key", {"--user", "alice"}},
        {"key without user", {"--key", "alice-key"}},
        {"missing archive file", {"--archive", "1.0.0=" + (dir / "missing.zip").string()}},
        {"archive without version", {"--archive", sampleArchive("1.0.0").string()}},
        {"version with a slash", {"--archive", "1/0=" + sampleArchive("1.0.0").string()}},
        {"version given twice", {"--archive", archive, "--archive", archive}},
        {"current version without archive", {"--archive", archive, "--current", "2.0.0"}},
        {"unknown refuse mode", {"--refuse-mode", "403"}},
        {"port out of range", {"--port", "70000"}},
        {"missing launcher file", {"--launcher-file", (dir / "missing").string()}},
        {"settings file with a wrong type", {"--config", (dir / "broken.json").string()}},
        {"unknown option", {"--verbose"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(ZORVIK_LOCAL_SERVICES_EXE, c.args);
        EXPECT_EQ(program.exitStatus(), 2) << program.output();
        EXPECT_NE(program.output().find("zorvik-local-services: "), std::string::npos) << program.output();
    }
}

// ---- The sample application, as the archives carry it ----

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The archive's entries by name, with the bytes of each file and its Unix
// permission bits.
struct Entry {
    std::string bytes;
    unsigned mode = 0;
    bool folder = false;
};

std::map<std::string, Entry> readArchive(const std::filesystem::path& path) {
    std::map<std::string, Entry> entries;
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
        std::string name = zip_get_name(archive.get(), i, 0);
        Entry& entry = entries[name];
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes);
        entry.mode = attributes >> 16;
        entry.folder = name.ends_with('/');
        if (entry.folder) continue;
        zip_file_t* file = zip_fopen_index(archive.get(), i, 0);
        if (file == nullptr) continue;
        std::array<char, 64 * 1024> buffer;
        zip_int64_t n = 0;
        while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) entry.bytes.append(buffer.data(), n);
        zip_fclose(file);
    }
    return entries;
}

class SampleAppTest : public ::testing::Test {
protected:
    // Unpacks the archive of `version` the way an installation holds it.
    std::filesystem::path install(const std::string& version) {
        auto entries = readArchive(sampleArchive(version));
        std::filesystem::path app = installDir / version;
        for (const auto& [name, entry] : entries) {
            if (entry.folder) {
                std::filesystem::create_directories(app / name);
                continue;
            }
            std::filesystem::create_directories((app / name).parent_path());
            test::writeFile(app / name, entry.bytes);
            std::filesystem::permissions(app / name, static_cast<std::filesystem::perms>(entry.mode & 0777));
        }
        return app / "zorvik_duradod";
    }

    void writeCredentials(const std::string& content) {
        std::filesystem::path dir = home.dataHome() / "zab" / "zorvik-connect";
        std::filesystem::create_directories(dir);
        test::writeFile(dir / "config.json", content);
    }

    ScopedHome home;
    TempDir installDir;
    // No display: the application shows its text on standard output alone.
    ScopedEnv noDisplay{"DISPLAY", nullptr};
    ScopedEnv noWayland{"WAYLAND_DISPLAY", nullptr};
    ScopedEnv noExitRequest{"ZORVIK_SAMPLE_EXIT", nullptr};
};

TEST_F(SampleAppTest, ArchivesHoldTheExecutableAtTheRootAndTheirVersion) {
    for (std::string version : {"1.0.0", "1.1.0"}) {
        SCOPED_TRACE(version);
        auto entries = readArchive(sampleArchive(version));
        ASSERT_TRUE(entries.contains("zorvik_duradod"));
        EXPECT_TRUE(
            entries["zorvik_duradod"].bytes.starts_with("\x7f"
                                                        "ELF"));
        EXPECT_EQ(entries["zorvik_duradod"].mode & 0111, 0111u);
        ASSERT_TRUE(entries.contains("data/version.txt"));
        EXPECT_EQ(entries["data/version.txt"].bytes, version);
    }
}

TEST_F(SampleAppTest, ShowsTheSignedInAccountWithoutItsKey) {
    writeCredentials(
        R"({"id":"x","accounts":[{"api_key":"secret\u0026key","api_user":"alice","server_url":"http://127.0.0.1:9/"},)"
        R"({"api_key":"k2","api_user":"bob","server_url":"http://other"}]})");
    std::filesystem::path app = install("1.1.0");

    Program program(app, {"--exit-at-once"});
    EXPECT_EQ(program.exitStatus(), 3);
    std::string output = program.output();
    EXPECT_NE(output.find("Zorvik Duradod 1.1.0"), std::string::npos) << output;
    EXPECT_NE(output.find("Signed in as alice at http://127.0.0.1:9/"), std::string::npos) << output;
    EXPECT_EQ(output.find("secret"), std::string::npos) << output;
    EXPECT_EQ(output.find("bob"), std::string::npos) << output;
}

TEST_F(SampleAppTest, ReportsWhyItIsNotSignedIn) {
    std::filesystem::path app = install("1.0.0");
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"no file", std::nullopt, "Not signed in: cannot read "},
        {"not JSON", "{", "Not signed in: "},
        {"no accounts", R"({"id":"x","accounts":[]})", "Not signed in: no account in "},
        {"account without user", R"({"accounts":[{"api_key":"k"}]})", "has no user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.dataHome() / "zab" / "zorvik-connect" / "config.json");
        if (c.file) writeCredentials(*c.file);
        Program program(app, {"--exit-at-once"});
        EXPECT_EQ(program.exitStatus(), 3);
        EXPECT_NE(program.output().find(c.expected), std::string::npos) << program.output();
        EXPECT_EQ(program.output().find("Signed in as"), std::string::npos) << program.output();
    }
}

TEST_F(SampleAppTest, EnvironmentAsksForTheFailingExit) {
    ScopedEnv exitRequest("ZORVIK_SAMPLE_EXIT", "1");
    Program program(install("1.1.0"), {});
    EXPECT_EQ(program.exitStatus(), 3);
}

TEST_F(SampleAppTest, RunsUntilTerminated) {
    writeCredentials(R"({"id":"x","accounts":[{"api_key":"k","api_user":"alice","server_url":"http://s"}]})");
    Program program(install("1.1.0"), {});
    ASSERT_TRUE(program.waitForOutput("Signed in as alice at http://s")) << program.output();
    EXPECT_FALSE(program.ended());
    auto process = program.process();
    ASSERT_TRUE(process);
    ::kill(process->pid, SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
}

}  // namespace
}  // namespace zorvik
