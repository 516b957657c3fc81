// The Windows window where no WebView2 runtime is installed (as under Wine):
// the launcher serves the page on loopback, gives its address to the browser
// opener, keeps the token out of the log, and closes on Runtime::quit from
// any thread. The WebView2 control itself needs a real Windows machine.

#include <httplib.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/startup.h"
#include "shell/runtime.h"
#include "shell/window.h"
#include "support/log_capture.h"

namespace zorvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStyle = "body{background:#131313}";
constexpr std::string_view kScript = "window.__interfaceRan=true;";

struct Address {
    int port = 0;
    std::string token;
};

// "http://127.0.0.1:<port>/?token=<32 hexadecimal digits>", or nothing.
std::optional<Address> parseAddress(const std::string& address) {
    static const std::regex form(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))");
    std::smatch match;
    if (!std::regex_match(address, match, form)) return std::nullopt;
    return Address{std::stoi(match[1]), match[2]};
}

// What a browser on the served page sees.
struct Visit {
    int page_status = 0;
    std::string page;
    int status_without_token = 0;
    std::string style;
    std::string script;
    int call_status = 0;
    std::string events;
};

// Plays the browser: loads the page and its parts, calls Test.Echo("hi")
// and reads the event stream until the reply arrives.
Visit visit(const Address& address) {
    Visit seen;
    httplib::Client client("127.0.0.1", address.port);
    client.set_read_timeout(10, 0);
    std::string query = "?token=" + address.token;
    if (auto page = client.Get("/" + query)) {
        seen.page_status = page->status;
        seen.page = page->body;
    }
    if (auto page = client.Get("/")) seen.status_without_token = page->status;
    if (auto style = client.Get("/main.css" + query)) seen.style = style->body;
    if (auto script = client.Get("/main.js" + query)) seen.script = script->body;
    if (auto call = client.Post("/call" + query, R"({"type":"call","id":1,"name":"Test.Echo","args":["hi"]})",
                                "application/json"))
        seen.call_status = call->status;
    client.Get("/events" + query, [&](const char* data, size_t length) {
        seen.events.append(data, length);
        return seen.events.find("\"type\":\"reply\"") == std::string::npos;
    });
    return seen;
}

TEST(WindowWithoutWebView2, ServesThePageOnLoopbackOpensItInTheBrowserAndClosesOnQuitFromAnotherThread) {
    test::LogCapture log;
    shell::Runtime runtime;
    runtime.bind("Test.Echo", [](const shell::Json& args) -> Result<shell::Json> { return args.at(0); });
    int started = 0;
    int ended = 0;
    std::string opened;
    Visit seen;
    std::thread browser;

    shell::WindowSettings window = launcherWindowSettings(kStyle, kScript);
    window.open_browser = [&](const std::string& address) -> Status {
        opened = address;
        // The browser works on while the window's loop runs, then ends the
        // launcher as Ctrl+C or Exit would: Runtime::quit from its own thread.
        browser = std::thread([&runtime, &seen, address] {
            if (std::optional<Address> parsed = parseAddress(address)) seen = visit(*parsed);
            runtime.quit();
        });
        return {};
    };
    shell::Hooks hooks{.start = [&](shell::Runtime&) { ++started; }, .end = [&] { ++ended; }};

    Status ran = shell::runWindow(window, runtime, hooks);
    if (browser.joinable()) browser.join();
    runtime.shutdown();

    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ended, 1);
    std::optional<Address> address = parseAddress(opened);
    ASSERT_TRUE(address) << "opened: " << opened;

    EXPECT_EQ(seen.page_status, 200);
    EXPECT_THAT(seen.page, HasSubstr("<div id=\"app\"></div>"));
    EXPECT_THAT(seen.page, HasSubstr("/bridge.js?token=" + address->token));
    EXPECT_EQ(seen.status_without_token, 403);
    EXPECT_EQ(seen.style, kStyle);
    EXPECT_EQ(seen.script, kScript);
    EXPECT_EQ(seen.call_status, 204);
    std::size_t data = seen.events.find("data: ");
    ASSERT_NE(data, std::string::npos) << seen.events;
    shell::Json reply = shell::Json::parse(seen.events.substr(data + 6, seen.events.find('\n', data) - data - 6));
    EXPECT_EQ(reply, (shell::Json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "hi"}}));

    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("window: no WebView2 ("));
    EXPECT_THAT(text,
                HasSubstr("continuing in the browser at http://127.0.0.1:" + std::to_string(address->port) + "/\n"));
    EXPECT_THAT(text, Not(HasSubstr(address->token)));
}

TEST(WindowWithoutWebView2, ABrowserThatDoesNotOpenIsLoggedWithoutTheTokenAndTheWindowStays) {
    test::LogCapture log;
    shell::Runtime runtime;
    std::string opened;
    shell::WindowSettings window = launcherWindowSettings(kStyle, kScript);
    window.open_browser = [&](const std::string& address) -> Status {
        opened = address;
        // The window must still be up to be closed by this.
        runtime.quit();
        return failf("no browser for %s", address);
    };

    Status ran = shell::runWindow(window, runtime, {});
    runtime.shutdown();

    ASSERT_TRUE(ran) << ran.error().text();
    std::optional<Address> address = parseAddress(opened);
    ASSERT_TRUE(address) << "opened: " << opened;
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("window: cannot open the browser: no browser for http://127.0.0.1:" +
                                std::to_string(address->port) + "/\n"));
    EXPECT_THAT(text, Not(HasSubstr(address->token)));
}

TEST(WindowWithoutWebView2, AQuitBeforeTheWindowExistsClosesItAsSoonAsItDoes) {
    shell::Runtime runtime;
    runtime.quit();
    int ended = 0;
    shell::Hooks hooks;
    hooks.end = [&] { ++ended; };
    bool opened = false;
    shell::WindowSettings window = launcherWindowSettings(kStyle, kScript);
    window.open_browser = [&](const std::string&) -> Status {
        opened = true;
        return {};
    };

    Status ran = shell::runWindow(window, runtime, hooks);
    runtime.shutdown();

    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(opened) << "a window closing before it starts has nothing to show in the browser";
}

}  // namespace
}  // namespace zorvik
