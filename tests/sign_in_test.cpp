// Signing in and out, against a real fake tracking server.

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "duradod/credentials_file.h"
#include "launcher/launcher.h"
#include "support/fake_tracking_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/page_recorder.h"
#include "support/scoped_home.h"
#include "support/system_texts.h"
#include "zorvik_login/browser_login.h"

namespace zorvik {
namespace {

using test::FakeTrackingServer;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const FakeTrackingServer::Answer kAccepted{200, "OK", R"([{"config":{"api_url":""}}])"};

// Plays the user's browser: follows the sign-in address (and its redirect
// back to the launcher's callback) with a real HTTP client.
Status followInBrowser(const std::string& url) {
    std::string rest = url.substr(std::string("http://").size());
    std::string host = rest.substr(0, rest.find('/'));
    std::string target = rest.substr(host.size());
    std::thread([host, target] {
        httplib::Client client("http://" + host);
        client.set_follow_location(true);
        client.Get(target.c_str());
    }).detach();
    return {};
}

class SignInTest : public ::testing::Test {
protected:
    SignInTest() : launcher({getDuradodDist()}, options()) {
        runtime.attach(&page);
        EXPECT_TRUE(launcher.ShellInit(&runtime));
        // Start-up makes the launcher's data folder; the credentials file lives there.
        std::filesystem::create_directories(home.dataHome() / "zab" / "zorvik-connect");
        server.answerApi("ann", "key-1", kAccepted);
        server.setAccount("ann", "key-1");
    }
    ~SignInTest() override { runtime.attach(nullptr); }

    static LauncherOptions options() {
        LauncherOptions o;
        o.login_wait = std::chrono::seconds(10);
        o.open_browser = followInBrowser;
        // Each step is the test's own: "loggedin" must not start the workflow.
        o.workflow = Workflow::driven_by_caller;
        return o;
    }

    std::size_t loggedinEvents() const {
        std::size_t n = 0;
        for (const shell::Json& m : page.messages()) n += m["type"] == "event" && m["name"] == "loggedin";
        return n;
    }

    void waitForEvents(std::size_t n) {
        for (int i = 0; i < 500 && loggedinEvents() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    test::ScopedHome home;
    test::LogCapture capture;
    FakeTrackingServer server;
    test::PageRecorder page;
    shell::Runtime runtime;
    Launcher launcher;
};

TEST_F(SignInTest, TypedCredentialsAreCheckedKeptSavedAndAnnounced) {
    ASSERT_TRUE(launcher.LoginWithCredentials(server.url() + "/", "ann", "key-1"));
    std::shared_ptr<const Credentials> current = launcher.account();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(*current, (Credentials{"key-1", "ann", server.url() + "/"}));  // stored with its "/"
    EXPECT_EQ(server.requests().at(0).path, "/api");

    Result<ZorvikDuradodConfig> saved = ReadZorvikDuradodConfig();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->Accounts.size(), 1u);
    EXPECT_EQ(saved->Accounts[0], *current);
    waitForEvents(1);
    EXPECT_EQ(loggedinEvents(), 1u);
    EXPECT_THAT(capture.lines(), ::testing::Contains("LoginWithCredentials: err: none"));
    EXPECT_THAT(capture.text(), Not(HasSubstr("key-1")));
}

TEST_F(SignInTest, RefusedCheckKeepsTheEarlierAccountAndAnnouncesNothing) {
    ASSERT_TRUE(launcher.LoginWithCredentials(server.url(), "ann", "key-1"));
    waitForEvents(1);
    Status refused = launcher.LoginWithCredentials(server.url(), "bob", "wrong");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorKind::refused, "bad status: 401 Unauthorized"));
    EXPECT_EQ(launcher.account()->ApiUser, "ann");
    EXPECT_EQ(ReadZorvikDuradodConfig()->Accounts.at(0).ApiUser, "ann");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(loggedinEvents(), 1u);
    EXPECT_THAT(capture.lines(), ::testing::Contains("LoginWithCredentials: err: bad status: 401 Unauthorized"));
}

TEST_F(SignInTest, BrowserSignInTrimsTheServerAddress) {
    ASSERT_TRUE(launcher.Login(server.url() + "//"));
    EXPECT_EQ(*launcher.account(), (Credentials{"key-1", "ann", server.url()}));
    ASSERT_GE(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].path, "/user/api_credentials");  // the page, opened without the slashes
    waitForEvents(1);
    EXPECT_THAT(capture.lines(), ::testing::Contains("Login: err: none"));
    EXPECT_THAT(capture.text(), Not(HasSubstr("key-1")));
}

TEST(SignInTimeout, BrowserSignInThatNeverReturnsTimesOutWithoutACheck) {
    test::ScopedHome home;
    test::LogCapture capture;
    LauncherOptions options;
    options.login_wait = std::chrono::milliseconds(300);
    options.open_browser = [](const std::string&) -> Status { return {}; };
    Launcher launcher({getDuradodDist()}, options);
    Status status = launcher.Login("https://tracking.example");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), Error(ErrorKind::timeout, "LoginTimeoutError"));
    EXPECT_EQ(launcher.account(), nullptr);
    EXPECT_THAT(capture.text(), Not(HasSubstr("Login: err:")));
}

// While a browser sign-in waits, the page's store holds the address the
// browser was sent to and whether an opener started, at once, also when none
// did; the page's CancelLogin ends the wait at once and saves nothing.
TEST(SignInCancel, TheWaitingSignInIsShownAtOnceAndCancelEndsIt) {
    for (bool opener_starts : {true, false}) {
        SCOPED_TRACE(opener_starts ? "an opener started" : "no opener started");
        test::ScopedHome home;
        test::LogCapture capture;
        std::filesystem::create_directories(home.dataHome() / "zab" / "zorvik-connect");
        std::string opened;
        LauncherOptions options;
        options.login_wait = std::chrono::seconds(60);
        options.open_browser = [&opened, opener_starts](const std::string& address) -> Status {
            opened = address;
            if (!opener_starts) return fail("xdg-open: No such file or directory");
            return {};
        };
        options.workflow = Workflow::driven_by_caller;
        Launcher launcher({getDuradodDist()}, options);
        test::PageRecorder page;
        shell::Runtime runtime;
        runtime.attach(&page);
        launcher.bind(runtime);
        ASSERT_TRUE(launcher.ShellInit(&runtime));
        std::shared_ptr<shell::SyncStore> store = runtime.store("launcherSignIn");
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->get(), shell::Json::object());

        auto started = std::chrono::steady_clock::now();
        std::future<Status> login =
            std::async(std::launch::async, [&] { return launcher.Login("https://tracker.example"); });
        for (int i = 0; i < 500 && store->get().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(store->get(), (shell::Json{{"address", opened}, {"browserOpened", opener_starts}}));
        // std::regex: GoogleTest's own matcher takes no classes or counts on Windows.
        EXPECT_TRUE(std::regex_match(opened, std::regex("http://localhost:[0-9]+/[0-9a-f]{32}"))) << opened;
        EXPECT_EQ(login.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        runtime.receive(R"({"type":"call","id":1,"name":"Launcher.CancelLogin","args":[]})");
        ASSERT_EQ(login.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        Status status = login.get();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), LoginCancelledError());
        EXPECT_EQ(store->get(), shell::Json::object());
        EXPECT_EQ(launcher.account(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(home.dataHome() / "zab" / "zorvik-connect" / "config.json"));
        runtime.attach(nullptr);
    }
}

TEST_F(SignInTest, SignInStandsWhenTheCredentialsFileCannotBeWritten) {
    // A file where the folder should be makes every save fail.
    const std::filesystem::path folder = home.dataHome() / "zab" / "zorvik-connect";
    std::filesystem::remove(folder);
    test::writeFile(folder, "not a folder");
    ASSERT_TRUE(launcher.LoginWithCredentials(server.url(), "ann", "key-1"));
    EXPECT_NE(launcher.account(), nullptr);
    waitForEvents(1);
    EXPECT_EQ(loggedinEvents(), 1u);
    // The file is written under a temporary name with a random part first.
    EXPECT_THAT(capture.lines(), ::testing::Contains(AllOf(StartsWith("failed to save credentials: open " +
                                                                      test::shown(folder / ".config.json.")),
                                                           EndsWith(".tmp: " + test::notAFolderText()))));
}

TEST_F(SignInTest, SilentSignInUsesOnlyTheFirstAccountOfTheFile) {
    // Nothing in the file: false, nothing logged, nothing sent.
    EXPECT_FALSE(launcher.SilentLogin());
    ASSERT_TRUE(SaveZorvikDuradodCredentials({"key-1", "ann", server.url()}));
    Result<ZorvikDuradodConfig> config = ReadZorvikDuradodConfig();
    ASSERT_TRUE(config);
    config->Accounts.push_back({"key-2", "bob", server.url()});
    ASSERT_TRUE(WriteZorvikDuradodConfig(*config));

    EXPECT_TRUE(launcher.SilentLogin());
    EXPECT_EQ(launcher.account()->ApiUser, "ann");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0].headerValues("Zorvik-User"), ::testing::ElementsAre("ann"));
    waitForEvents(1);
    EXPECT_EQ(loggedinEvents(), 1u);

    config->Accounts.clear();
    ASSERT_TRUE(WriteZorvikDuradodConfig(*config));
    EXPECT_FALSE(launcher.SilentLogin());
    EXPECT_EQ(launcher.account(), nullptr);
    EXPECT_THAT(capture.text(), Not(HasSubstr("silent login failed")));
}

TEST_F(SignInTest, SilentSignInWithARefusedAccountStaysSignedOut) {
    ASSERT_TRUE(SaveZorvikDuradodCredentials({"old-key", "ann", server.url()}));
    EXPECT_FALSE(launcher.SilentLogin());
    EXPECT_EQ(launcher.account(), nullptr);
    EXPECT_THAT(capture.lines(), ::testing::Contains("silent login failed with err: bad status: 401 Unauthorized"));
    EXPECT_EQ(loggedinEvents(), 0u);
}

TEST_F(SignInTest, LogoutForgetsTheAccountButKeepsTheFile) {
    ASSERT_TRUE(launcher.LoginWithCredentials(server.url(), "ann", "key-1"));
    launcher.Logout();
    EXPECT_EQ(launcher.account(), nullptr);
    // The next start signs in again from the file.
    EXPECT_TRUE(launcher.SilentLogin());
    EXPECT_EQ(launcher.account()->ApiUser, "ann");
}

}  // namespace
}  // namespace zorvik
