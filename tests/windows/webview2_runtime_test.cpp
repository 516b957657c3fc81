// The window with an installed (Evergreen) WebView2 runtime found through the
// registry keys of Microsoft's updater; the test's own stand-in plays the
// runtime's EmbeddedBrowserWebView.dll (fake_webview2_runtime.cpp). Without a
// script it fails to start: the launcher names the runtime it found, or says
// why none was usable, and continues in the browser. With a script it shows
// the page and plays the page's side: the window's whole life, crashes
// included. The test writes the updater's keys for the current user, so it
// runs only under Wine, whose registry belongs to the test's prefix.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "launcher/startup.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "shell/runtime.h"
#include "shell/win32/com.h"
#include "shell/win32/webview2.h"
#include "shell/window.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "zorvik_icons.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = shell::Json;
using test::readFile;
using test::underWine;

constexpr wchar_t kClients[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClientState[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The same for a runtime installed for all users, by the 32-bit updater.
constexpr wchar_t kMachineClients[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A fresh folder, and the updater's keys for the current user, removed at
// the end. The launcher keeps the runtime library it loaded until its process
// ends, so a folder holding a loaded copy stays until a later run of this
// test removes it.
class Scene {
public:
    Scene() {
        static int count = 0;
        fs::path base = fs::temp_directory_path();
        std::string own = "zorvik-webview2-" + std::to_string(GetCurrentProcessId()) + "-";
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::directory_iterator(base, ignored)) {
            std::string name = utf8FromPath(entry.path().filename());
            if (name.starts_with("zorvik-webview2-") && !name.starts_with(own))
                (void)platform::removeTree(entry.path());
        }
        folder_ = base / (own + std::to_string(++count));
        fs::create_directories(folder_);
    }
    ~Scene() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClients);
        RegDeleteTreeW(HKEY_CURRENT_USER, kClients);
        RegDeleteTreeW(HKEY_CURRENT_USER, kClientState);
        (void)platform::removeTree(folder_);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const fs::path& folder() const { return folder_; }

    void setValue(const wchar_t* key, const wchar_t* name, const std::wstring& value, HKEY root = HKEY_CURRENT_USER) {
        LSTATUS set = RegSetKeyValueW(root, key, name, REG_SZ, value.c_str(),
                                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        ASSERT_EQ(set, ERROR_SUCCESS);
    }

    // The fake runtime library (built beside this test) in a version folder,
    // where the real one lives.
    fs::path installRuntime(const fs::path& version_folder) {
        Result<fs::path> executable = platform::executablePath();
        EXPECT_TRUE(executable) << executable.error().text();
        fs::path target = version_folder / "EBWebView" / "x64";
        fs::create_directories(target);
        fs::copy_file(executable->parent_path() / "fake_webview2_runtime.dll", target / "EmbeddedBrowserWebView.dll",
                      fs::copy_options::overwrite_existing);
        return target / "EmbeddedBrowserWebView.dll";
    }

private:
    fs::path folder_;
};

// The log of a window whose WebView2 does not start, ended as soon as it
// opens the browser.
std::string logOfAStartInTheBrowser() {
    test::LogCapture log;
    shell::Runtime runtime;
    shell::WindowSettings settings;
    settings.title = "Zorvik Duradod Launcher";
    settings.open_browser = [&](const std::string&) -> Status {
        runtime.quit();
        return {};
    };
    Status ran = shell::runWindow(settings, runtime, {});
    runtime.shutdown();
    EXPECT_TRUE(ran) << ran.error().text();
    return log.text();
}

enum class Library { at_location, at_client_state_folder, missing };

struct Case {
    const char* name;
    const wchar_t* version;
    Library library;
};

TEST(WebView2Runtime, IsFoundThroughTheUpdatersKeysOrItsAbsenceIsExplained) {
    if (!underWine()) GTEST_SKIP() << "writes the WebView2 updater's registry keys: runs only under Wine";
    const Case cases[] = {
        {"the library in the client's location, under its version", L"1.2.3.4", Library::at_location},
        {"the library in the folder ClientState records", L"1.2.3.4", Library::at_client_state_folder},
        {"a registered version without its library", L"1.2.3.4", Library::missing},
        {"a version the updater has cleared", L"0.0.0.0", Library::at_location},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.setValue(kClients, L"pv", c.version);
        fs::path location = scene.folder() / "Application";
        scene.setValue(kClients, L"location", location.wstring());
        fs::path version_folder;
        if (c.library == Library::at_location) {
            version_folder = location / c.version;
        } else if (c.library == Library::at_client_state_folder) {
            version_folder = scene.folder() / "recorded" / c.version;
            scene.setValue(kClientState, L"EBWebView", version_folder.wstring());
        }
        if (!version_folder.empty()) scene.installRuntime(version_folder);

        std::string log = logOfAStartInTheBrowser();

        std::string calls;
        if (!version_folder.empty()) calls = readFile(version_folder / "EBWebView" / "x64" / "calls.txt");
        if (std::wstring(c.version) == L"0.0.0.0") {
            EXPECT_THAT(log, HasSubstr("window: no WebView2 (no WebView2Loader.dll beside the executable; "
                                       "no WebView2 runtime is registered); continuing in the browser"));
            EXPECT_THAT(calls, IsEmpty());
        } else if (c.library == Library::missing) {
            EXPECT_THAT(log, HasSubstr("the WebView2 runtime 1.2.3.4 is registered, but its "
                                       "EmbeddedBrowserWebView.dll is missing); continuing in the browser"));
        } else {
            EXPECT_THAT(log, HasSubstr("window: no WebView2 (the WebView2 runtime 1.2.3.4 in " +
                                       utf8FromPath(version_folder) + " did not start: "));
            // Check for a running browser, an installed runtime, the
            // launcher's own data folder.
            EXPECT_EQ(calls, "1 0 " + utf8FromPath(platform::userDataDir("zorvik-connect") / "webview2") + "\n");
        }
    }
}

// A runtime installed for all users whose library does not load (damaged,
// or half-way through an update) leaves the one installed for this user.
TEST(WebView2Runtime, APerMachineRuntimeThatDoesNotLoadLeavesThePerUserOne) {
    if (!underWine()) GTEST_SKIP() << "writes the WebView2 updater's registry keys: runs only under Wine";
    Scene scene;
    fs::path machine_location = scene.folder() / "machine";
    fs::path damaged = machine_location / "1.2.3.4" / "EBWebView" / "x64";
    fs::create_directories(damaged);
    std::ofstream(damaged / "EmbeddedBrowserWebView.dll") << "not a library";
    scene.setValue(kMachineClients, L"pv", L"1.2.3.4", HKEY_LOCAL_MACHINE);
    scene.setValue(kMachineClients, L"location", machine_location.wstring(), HKEY_LOCAL_MACHINE);
    fs::path user_location = scene.folder() / "user";
    scene.setValue(kClients, L"pv", L"1.2.3.5");
    scene.setValue(kClients, L"location", user_location.wstring());
    fs::path version_folder = user_location / "1.2.3.5";
    scene.installRuntime(version_folder);

    std::string log = logOfAStartInTheBrowser();

    EXPECT_THAT(log, HasSubstr("window: no WebView2 (the WebView2 runtime 1.2.3.5 in " + utf8FromPath(version_folder) +
                               " did not start: "));
    EXPECT_EQ(readFile(version_folder / "EBWebView" / "x64" / "calls.txt"),
              "1 0 " + utf8FromPath(platform::userDataDir("zorvik-connect") / "webview2") + "\n");
}

// --- The stand-in runtime that succeeds ---

template <typename Function>
Function standIn(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// The second start of the launcher, as main.cpp makes it: called by the
// stand-in on the window's thread when the script says "signal second-start".
constexpr char kInstanceName[] = "zorvik-webview2-test-instance";
constexpr char kBackgroundVariable[] = "WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
std::atomic<bool> second_start_handed_over{false};

void onSignal(const char* name) {
    if (std::string(name) != "second-start") return;
    Result<std::optional<platform::SingleInstance>> second =
        platform::SingleInstance::claim(kInstanceName, [] { return true; });
    second_start_handed_over = second && !*second;
}

// What the page asks first, and how the test ends each run: from the page, as
// a bound call, whose task closes the window from another thread.
constexpr char kGetState[] = R"(send {"type":"call","id":1,"name":"Launcher.GetState","args":[]})"
                             "\nawait-reply 1\n";
constexpr char kQuit[] = R"(send {"type":"call","id":2,"name":"Test.Quit","args":[]})"
                         "\n";

struct Outcome {
    Json records;
    std::string log;
    bool opened_browser = false;
    bool timed_out = false;
    // WEBVIEW2_DEFAULT_BACKGROUND_COLOR in the process's environment after the window.
    std::optional<std::string> background_after;
};

std::vector<Json> recordsOf(const Json& records, const std::string& what) {
    std::vector<Json> found;
    for (const Json& entry : records)
        if (entry.value("what", "") == what) found.push_back(entry);
    return found;
}

// Whether the page received, on its `page`th load, the reply to call 1 with
// the state record.
bool answeredGetState(const Json& records, int page) {
    for (const Json& entry : recordsOf(records, "posted")) {
        const Json& message = entry["message"];
        if (entry["page"] == page && message.value("type", "") == "reply" && message.value("id", 0) == 1 &&
            message.value("ok", false) && message["value"] == Json{{"launcherState", "STATE_LOGIN"}})
            return true;
    }
    return false;
}

// The index of the first record `what`, or -1.
int firstIndex(const Json& records, const std::string& what) {
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].value("what", "") == what) return static_cast<int>(i);
    return -1;
}

// The index of the `n`th record `what` (from 1), or -1.
int nthIndex(const Json& records, const std::string& what, int n) {
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].value("what", "") == what && --n == 0) return static_cast<int>(i);
    return -1;
}

// How often `text` occurs in `log`.
int occurrences(const std::string& log, const std::string& text) {
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// The launcher window's client area for the page at `scale`, as far as the
// primary monitor's work area has room for it and the window's frame.
std::pair<long, long> clientAt(double scale) {
    const shell::WindowSettings settings = launcherWindowSettings("", "");
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, (WS_OVERLAPPEDWINDOW & ~DWORD{WS_THICKFRAME | WS_MAXIMIZEBOX}) | WS_CLIPCHILDREN, FALSE,
                       0);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    long width = std::min(std::lround(settings.width * scale), (area.right - area.left) - (frame.right - frame.left));
    long height = std::min(std::lround(settings.height * scale), (area.bottom - area.top) - (frame.bottom - frame.top));
    return {width, height};
}

// The size of the view's last bounds, the window's client area.
std::pair<long, long> lastBounds(const Json& records) {
    std::vector<Json> bounds = recordsOf(records, "bounds");
    if (bounds.empty()) return {0, 0};
    const Json& rect = bounds.back()["rect"];
    return {rect[2].get<long>() - rect[0].get<long>(), rect[3].get<long>() - rect[1].get<long>()};
}

Outcome runWithStandIn(const std::string& script) {
    Outcome run;
    Scene scene;
    scene.setValue(kClients, L"pv", L"1.2.3.4");
    fs::path location = scene.folder() / "Application";
    scene.setValue(kClients, L"location", location.wstring());
    fs::path library_path = scene.installRuntime(location / "1.2.3.4");
    // The same library the launcher loads from that path.
    HMODULE library = LoadLibraryW(library_path.c_str());
    EXPECT_NE(library, nullptr);
    if (library == nullptr) return run;
    standIn<void (*)(const char*)>(library, "StandInPlay")(script.c_str());
    standIn<void (*)(void (*)(const char*))>(library, "StandInOnSignal")(&onSignal);

    test::LogCapture log;
    shell::Runtime runtime;
    runtime.bind("Launcher.GetState", [](const Json&) -> Result<Json> {
        return Json{{"launcherState", "STATE_LOGIN"}};
    });
    runtime.bind("Test.Quit", [&runtime](const Json&) -> Result<Json> {
        runtime.quit();
        return Json();
    });
    // The first launcher's side of the hand-over.
    Result<std::optional<platform::SingleInstance>> first =
        platform::SingleInstance::claim(kInstanceName, [&runtime] { return runtime.present(); });
    EXPECT_TRUE(first && *first);

    shell::WindowSettings settings = launcherWindowSettings("body{}", "start();");
    settings.icons = {icons::icon16(), icons::icon32(),  icons::icon48(),
                      icons::icon64(), icons::icon128(), icons::icon256()};
    // Short enough for a test, long enough for the stand-in's rounds.
    settings.recovery.unresponsive_wait = std::chrono::milliseconds(300);
    settings.recovery.crash_window = std::chrono::milliseconds(2000);
    settings.open_browser = [&](const std::string&) -> Status {
        run.opened_browser = true;
        runtime.quit();
        return {};
    };

    // A run that hangs ends after a while, and says so.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(40), [&] { return done; })) {
            run.timed_out = true;
            runtime.quit();
        }
    });
    Status ran = shell::runWindow(settings, runtime, {});
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_one();
    watchdog.join();
    runtime.shutdown();
    EXPECT_TRUE(ran) << ran.error().text();
    run.background_after = test::environmentValue(kBackgroundVariable);

    run.records = Json::parse(standIn<const char* (*)()>(library, "StandInRecord")());
    run.log = log.text();
    FreeLibrary(library);
    return run;
}

struct LifeCase {
    const char* name;
    std::string script;
    std::function<void(const Outcome&)> check;
    // The user's own WEBVIEW2_DEFAULT_BACKGROUND_COLOR, if any.
    std::optional<std::string> user_background = std::nullopt;
};

// The reply to call 1 (GetState) on each load of the page, whichever
// runtime version showed it.
int getStateReplies(const Json& records) {
    int replies = 0;
    for (const Json& entry : recordsOf(records, "posted")) {
        const Json& message = entry["message"];
        replies += message.value("type", "") == "reply" && message.value("id", 0) == 1 && message.value("ok", false);
    }
    return replies;
}

TEST(WebView2Runtime, TheWindowsWholeLifeAgainstAStandInRuntime) {
    if (!underWine()) GTEST_SKIP() << "writes the WebView2 updater's registry keys: runs only under Wine";
    const LifeCase cases[] = {
        {"a first run shows the page, hands it the keyboard and answers GetState", std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             const Json& r = run.records;
             EXPECT_FALSE(run.opened_browser);
             EXPECT_THAT(run.log, HasSubstr("window: WebView2 runtime 1.0.0.0 stand-in (the WebView2 runtime 1.2.3.4"));
             // The background is in the environment before the view exists,
             // then set on the view too.
             std::vector<Json> environments = recordsOf(r, "environment");
             ASSERT_EQ(environments.size(), 1u);
             EXPECT_EQ(environments[0]["background"], "FF131313");
             std::vector<Json> backgrounds = recordsOf(r, "background");
             ASSERT_EQ(backgrounds.size(), 1u);
             EXPECT_EQ(backgrounds[0]["argb"], Json({255, 0x13, 0x13, 0x13}));
             // No zoom, no browser shortcuts, no inspector, no context menu.
             Json settings = Json::object();
             for (const Json& entry : recordsOf(r, "setting"))
                 settings[entry["name"].get<std::string>()] = entry["value"];
             EXPECT_EQ(settings, Json({{"IsWebMessageEnabled", true},
                                       {"AreDefaultContextMenusEnabled", false},
                                       {"AreDevToolsEnabled", false},
                                       {"IsStatusBarEnabled", false},
                                       {"AreHostObjectsAllowed", false},
                                       {"IsZoomControlEnabled", false},
                                       {"AreBrowserAcceleratorKeysEnabled", false}}));
             // The bridge, then the style sheet and the interface, before the page.
             std::vector<Json> scripts = recordsOf(r, "script");
             ASSERT_EQ(scripts.size(), 2u);
             EXPECT_THAT(scripts[0]["text"].get<std::string>(), HasSubstr("chrome.webview"));
             EXPECT_THAT(scripts[1]["text"].get<std::string>(), HasSubstr("start();"));
             std::vector<Json> loads = recordsOf(r, "loaded");
             ASSERT_EQ(loads.size(), 1u);
             EXPECT_EQ(loads[0]["scripts"], 2);
             std::vector<Json> navigations = recordsOf(r, "navigate");
             ASSERT_EQ(navigations.size(), 1u);
             EXPECT_THAT(navigations[0]["html"].get<std::string>(), HasSubstr("<div id=\"app\"></div>"));
             // The view fills the window's client area.
             std::vector<Json> bounds = recordsOf(r, "bounds");
             ASSERT_FALSE(bounds.empty());
             EXPECT_EQ(bounds.back()["rect"][0], 0);
             EXPECT_GT(bounds.back()["rect"][2], 0);
             // The keyboard goes into the view once the page has loaded.
             EXPECT_GT(firstIndex(r, "focused"), firstIndex(r, "loaded"));
             EXPECT_GT(firstIndex(r, "focus"), firstIndex(r, "loaded"));
             EXPECT_TRUE(answeredGetState(r, 1));
             // The page asked at DOMContentLoaded, before its navigation
             // completed; the answer waited until then, and nothing was lost.
             EXPECT_LT(firstIndex(r, "sent"), firstIndex(r, "loaded"));
             EXPECT_THAT(recordsOf(r, "lost"), IsEmpty());
         }},
        {"an environment that fails twice and then succeeds", "fail-environment 2\n" + std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             std::vector<Json> environments = recordsOf(run.records, "environment");
             ASSERT_EQ(environments.size(), 3u);
             EXPECT_TRUE(environments[1]["failed"]);
             EXPECT_FALSE(environments[2]["failed"]);
             EXPECT_THAT(run.log, HasSubstr("could not create its environment: "));
             EXPECT_THAT(run.log, HasSubstr("; trying again in 500 ms"));
             EXPECT_TRUE(answeredGetState(run.records, 1));
         }},
        {"an environment that keeps failing sends the launcher to the browser", "fail-environment 99\n",
         [](const Outcome& run) {
             EXPECT_TRUE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 5u);
             EXPECT_THAT(run.log, HasSubstr("window: no WebView2 (the WebView2 runtime 1.2.3.4 in "));
             EXPECT_THAT(run.log, HasSubstr(" could not create its environment: "));
             EXPECT_THAT(run.log, HasSubstr("); continuing in the browser at http://127.0.0.1:"));
         }},
        {"a link dropped while the page loads is refused and the view stays",
         "drop https://example.com/dropped\n" + std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             bool refused = false;
             for (const Json& entry : recordsOf(run.records, "navigation-started"))
                 refused |= entry["uri"] == "https://example.com/dropped" && entry["cancelled"] == true;
             EXPECT_TRUE(refused);
             bool completed_cancelled = false;
             for (const Json& entry : recordsOf(run.records, "navigation-completed"))
                 completed_cancelled |= entry["status"] == 14 && entry["success"] == false;
             EXPECT_TRUE(completed_cancelled);
             EXPECT_THAT(recordsOf(run.records, "left-page"), IsEmpty());
             EXPECT_THAT(run.log, HasSubstr("window: refused a navigation to https://example.com/dropped"));
             EXPECT_TRUE(answeredGetState(run.records, 1));
         }},
        {"a renderer that ends: the page is loaded again and its calls are answered again",
         std::string(kGetState) + "crash-renderer\n" + kGetState + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "loaded").size(), 2u);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 1u);
             EXPECT_THAT(run.log, HasSubstr("window: the page's process ended; loading the page again"));
             EXPECT_TRUE(answeredGetState(run.records, 1));
             EXPECT_TRUE(answeredGetState(run.records, 2));
             // The runtime's error page replaced the page's reload, and the
             // page came back over it.
             ASSERT_NE(firstIndex(run.records, "error-page"), -1);
             EXPECT_GT(nthIndex(run.records, "loaded", 2), firstIndex(run.records, "error-page"));
         }},
        {"a renderer that ends, its error page coming after the page's reload: the page is loaded once more",
         std::string(kGetState) + "crash-renderer-late\npause 300\n" + kGetState + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "loaded").size(), 3u);
             EXPECT_GT(firstIndex(run.records, "error-page"), nthIndex(run.records, "loaded", 2));
             EXPECT_GT(nthIndex(run.records, "loaded", 3), firstIndex(run.records, "error-page"));
             EXPECT_THAT(run.log, HasSubstr("window: the view left the page; loading the page again"));
             EXPECT_TRUE(answeredGetState(run.records, 3));
         }},
        {"a renderer that hangs: after the wait its view is made again, with two lines in the log",
         std::string(kGetState) + "hang\n" + kGetState + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             // Reported every 100 ms, the wait is 300 ms.
             EXPECT_GE(recordsOf(run.records, "unresponsive").size(), 3u);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 2u);
             EXPECT_EQ(recordsOf(run.records, "controller").size(), 2u);
             EXPECT_EQ(occurrences(run.log,
                                   "window: the page does not respond; its view is made again if it "
                                   "still hangs after 300 ms"),
                       1);
             EXPECT_EQ(occurrences(run.log, "; making its view again"), 1);
             EXPECT_EQ(occurrences(run.log, "window: a WebView2 process failed"), 0);
             EXPECT_TRUE(answeredGetState(run.records, 2));
         }},
        {"a renderer that hangs for less than the wait keeps its view, and the log says it responds again",
         std::string(kGetState) + "hang 150\npause 800\n" + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             ASSERT_EQ(recordsOf(run.records, "responsive").size(), 1u);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 1u);
             EXPECT_EQ(recordsOf(run.records, "loaded").size(), 1u);
             EXPECT_EQ(occurrences(run.log, "window: the page does not respond; "), 1);
             EXPECT_EQ(occurrences(run.log, "window: the page responds again"), 1);
             EXPECT_EQ(occurrences(run.log, "; making its view again"), 0);
         }},
        {"four renderer crashes within the crash window send the launcher to the browser",
         std::string(kGetState) + "crash-renderer\npause 10\ncrash-renderer\npause 10\ncrash-renderer\npause 10\n"
                                  "crash-renderer\n",
         [](const Outcome& run) {
             EXPECT_TRUE(run.opened_browser);
             EXPECT_THAT(run.log, HasSubstr("(WebView2's processes ended 4 times within 2 seconds); continuing in "
                                            "the browser at http://127.0.0.1:"));
         }},
        {"a fourth renderer crash after the crash window has passed is recovered like the first",
         std::string(kGetState) +
             "crash-renderer\npause 10\ncrash-renderer\npause 10\ncrash-renderer\npause 2200\n"
             "crash-renderer\n" +
             kGetState + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "loaded").size(), 5u);
             EXPECT_TRUE(answeredGetState(run.records, 5));
         }},
        {"text at 125 %: the client area holds the page at the view's rasterization scale",
         "rasterization-scale 1.25\n" + std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(lastBounds(run.records), clientAt(1.25));
             EXPECT_NE(lastBounds(run.records), clientAt(1.0));
         }},
        {"a scale too large for the monitor: the window fills the work area and no more",
         "rasterization-scale 3\n" + std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             EXPECT_EQ(lastBounds(run.records), clientAt(3));
             RECT area{};
             SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
             EXPECT_EQ(recordsOf(run.records, "bounds").back()["frame"],
                       Json({area.left, area.top, area.right, area.bottom}));
         }},
        {"moved to a monitor of 144 DPI: icons of that DPI's sizes, and the window at the runtime's new scale",
         std::string(kGetState) + "dpi-changed 144\npause 100\n" + kQuit,
         [](const Outcome& run) {
             std::vector<Json> icons = recordsOf(run.records, "icons");
             ASSERT_EQ(icons.size(), 1u);
             EXPECT_EQ(icons[0]["big"], GetSystemMetricsForDpi(SM_CXICON, 144));
             EXPECT_EQ(icons[0]["small"], GetSystemMetricsForDpi(SM_CXSMICON, 144));
             EXPECT_NE(icons[0]["big"], GetSystemMetricsForDpi(SM_CXICON, 96));
             EXPECT_EQ(lastBounds(run.records), clientAt(1.5));
         }},
        {"a browser process that ends: the view is made again and calls are answered again",
         std::string(kGetState) + "crash-browser\n" + kGetState + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 2u);
             EXPECT_EQ(recordsOf(run.records, "controller").size(), 2u);
             EXPECT_EQ(recordsOf(run.records, "loaded").size(), 2u);
             EXPECT_THAT(run.log, HasSubstr("window: WebView2's browser process ended; starting it again"));
             EXPECT_TRUE(answeredGetState(run.records, 2));
         }},
        {"a second start restores the minimised window and brings it forward",
         std::string(kGetState) + "minimize\nsignal second-start\nawait-restored\n" + kQuit,
         [](const Outcome& run) {
             EXPECT_TRUE(second_start_handed_over);
             std::vector<Json> minimized = recordsOf(run.records, "minimized");
             ASSERT_EQ(minimized.size(), 1u);
             EXPECT_TRUE(minimized[0]["iconic"]);
             std::vector<Json> window = recordsOf(run.records, "window");
             ASSERT_EQ(window.size(), 1u);
             EXPECT_FALSE(window[0]["iconic"]);
             EXPECT_TRUE(window[0]["foreground"]);
         }},
        {"a view that fails is made again, each time from a new environment",
         "fail-controller E_FAIL 2\n" + std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 3u);
             std::vector<Json> failed = recordsOf(run.records, "controller-failed");
             ASSERT_EQ(failed.size(), 2u);
             EXPECT_EQ(failed[0]["environment"], 1);
             EXPECT_EQ(failed[1]["environment"], 2);
             std::vector<Json> controllers = recordsOf(run.records, "controller");
             ASSERT_EQ(controllers.size(), 1u);
             EXPECT_EQ(controllers[0]["environment"], 3);
             EXPECT_THAT(run.log, HasSubstr("WebView2 1.0.0.0 stand-in could not create its view: "));
             EXPECT_THAT(run.log, HasSubstr("; trying again in 1000 ms"));
             EXPECT_TRUE(answeredGetState(run.records, 1));
         }},
        {"a view that fails with ERROR_INVALID_STATE sends the launcher to the browser, without a retry",
         "fail-controller ERROR_INVALID_STATE\n",
         [](const Outcome& run) {
             EXPECT_TRUE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 1u);
             EXPECT_EQ(recordsOf(run.records, "controller-failed").size(), 1u);
             EXPECT_THAT(run.log,
                         HasSubstr("window: no WebView2 (WebView2 1.0.0.0 stand-in could not create its view: "));
             EXPECT_THAT(run.log, HasSubstr("); continuing in the browser at http://127.0.0.1:"));
             EXPECT_THAT(run.log, Not(HasSubstr("trying again")));
         }},
        {"a window closed while its view is made: the view's E_ABORT is logged, not retried",
         "fail-controller E_ABORT\n",
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             EXPECT_EQ(recordsOf(run.records, "environment").size(), 1u);
             std::vector<Json> failed = recordsOf(run.records, "controller-failed");
             ASSERT_EQ(failed.size(), 1u);
             EXPECT_EQ(failed[0]["error"], "0x80004004");
             EXPECT_THAT(run.log, HasSubstr("WebView2 1.0.0.0 stand-in could not create its view: "));
             EXPECT_THAT(run.log, HasSubstr("; the window is closing"));
             EXPECT_THAT(run.log, Not(HasSubstr("trying again")));
         }},
        {"a runtime updated in the background: the view made again after its browser ended is the newer version's",
         std::string(kGetState) + "update-runtime 1.2.3.5\ncrash-browser\n" + kGetState + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             std::vector<Json> environments = recordsOf(run.records, "environment");
             ASSERT_EQ(environments.size(), 2u);
             EXPECT_EQ(environments[0]["runtime"], "1.2.3.4");
             EXPECT_EQ(environments[1]["runtime"], "1.2.3.5");
             EXPECT_THAT(run.log, HasSubstr("window: the page is shown again"));
             EXPECT_EQ(getStateReplies(run.records), 2);
         }},
        {"a runtime updated while the view is made: ERROR_PRODUCT_UNINSTALLED looks for the runtime again at once",
         "fail-controller ERROR_PRODUCT_UNINSTALLED 1.2.3.5\n" + std::string(kGetState) + kQuit,
         [](const Outcome& run) {
             EXPECT_FALSE(run.opened_browser);
             std::vector<Json> environments = recordsOf(run.records, "environment");
             ASSERT_EQ(environments.size(), 2u);
             EXPECT_EQ(environments[0]["runtime"], "1.2.3.4");
             EXPECT_EQ(environments[1]["runtime"], "1.2.3.5");
             EXPECT_THAT(run.log, HasSubstr("could not create its view: "));
             EXPECT_THAT(run.log, HasSubstr("; looking for the runtime again"));
             EXPECT_THAT(run.log, HasSubstr("window: WebView2 runtime 1.0.0.0 stand-in (the WebView2 runtime 1.2.3.5"));
             EXPECT_EQ(getStateReplies(run.records), 1);
         }},
        {"the view's background is in the environment only while the view is made: a later child has none",
         std::string(kGetState) + "start-child\n" + kQuit,
         [](const Outcome& run) {
             std::vector<Json> controllers = recordsOf(run.records, "controller");
             ASSERT_EQ(controllers.size(), 1u);
             EXPECT_EQ(controllers[0]["background"], "FF131313");
             std::vector<Json> children = recordsOf(run.records, "child");
             ASSERT_EQ(children.size(), 1u);
             EXPECT_TRUE(children[0]["started"]);
             EXPECT_TRUE(children[0]["background"].is_null()) << children[0];
             EXPECT_EQ(run.background_after, std::nullopt);
         }},
        {"a background the user had set is theirs again once the view is made, and a later child inherits it",
         std::string(kGetState) + "start-child\n" + kQuit,
         [](const Outcome& run) {
             std::vector<Json> controllers = recordsOf(run.records, "controller");
             ASSERT_EQ(controllers.size(), 1u);
             EXPECT_EQ(controllers[0]["background"], "FF131313");
             std::vector<Json> children = recordsOf(run.records, "child");
             ASSERT_EQ(children.size(), 1u);
             EXPECT_EQ(children[0]["background"], "FF336699");
             EXPECT_EQ(run.background_after, "FF336699");
         },
         "FF336699"},
    };
    for (const LifeCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv user_background(kBackgroundVariable, c.user_background);
        Outcome run = runWithStandIn(c.script);
        EXPECT_FALSE(run.timed_out) << run.records.dump(1);
        EXPECT_THAT(recordsOf(run.records, "timeout"), IsEmpty());
        c.check(run);
        if (HasFailure()) ADD_FAILURE() << "records: " << run.records.dump() << "\nlog:\n" << run.log;
    }
}

// The stand-in is as strict as the runtime's documentation, so that the
// table above would catch a host that calls it from the wrong thread or
// apartment: an environment only in a single-threaded apartment, its objects
// only on the thread that made it.
TEST(WebView2Runtime, TheStandInRefusesWhatTheRuntimeRefuses) {
    if (!underWine()) GTEST_SKIP() << "loads the stand-in runtime built beside the test: runs only under Wine";
    namespace wv = shell::webview2;
    using EnvironmentHandler = shell::win32::Handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                     HRESULT, wv::ICoreWebView2Environment*>;
    Scene scene;
    fs::path library_path = scene.installRuntime(scene.folder() / "Application" / "1.2.3.4");
    HMODULE library = LoadLibraryW(library_path.c_str());
    ASSERT_NE(library, nullptr);
    standIn<void (*)(const char*)>(library, "StandInPlay")("");
    auto create = standIn<wv::CreateEnvironmentInternal>(library, "CreateWebViewEnvironmentWithOptionsInternal");
    std::wstring data_folder = (scene.folder() / "data").wstring();

    shell::win32::ComPtr<wv::ICoreWebView2Environment> environment;
    auto handler = EnvironmentHandler::make([&](HRESULT result, wv::ICoreWebView2Environment* created) {
        EXPECT_EQ(result, S_OK);
        environment = shell::win32::ComPtr<wv::ICoreWebView2Environment>::share(created);
        return S_OK;
    });
    auto onOtherThread = [](auto call) {
        HRESULT result = S_OK;
        std::thread([&] { result = call(); }).join();
        return result;
    };

    // Before any thread of the process has entered a multi-threaded
    // apartment: a thread without COM is in none at all.
    EXPECT_EQ(onOtherThread([&] { return create(true, 0, data_folder.c_str(), nullptr, handler.get()); }),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(onOtherThread([&] {
                  HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                  HRESULT result = create(true, 0, data_folder.c_str(), nullptr, handler.get());
                  if (SUCCEEDED(entered)) CoUninitialize();
                  return result;
              }),
              RPC_E_CHANGED_MODE);

    shell::win32::ComApartment apartment;
    ASSERT_EQ(apartment.result(), S_OK);
    ASSERT_EQ(create(true, 0, data_folder.c_str(), nullptr, handler.get()), S_OK);
    ULONGLONG since = GetTickCount64();
    MSG message;
    while (!environment && GetTickCount64() - since < 10000) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
    ASSERT_TRUE(environment);
    EXPECT_EQ(onOtherThread([&] {
                  LPWSTR version = nullptr;
                  HRESULT result = environment->get_BrowserVersionString(&version);
                  CoTaskMemFree(version);
                  return result;
              }),
              RPC_E_WRONG_THREAD);
    shell::win32::CoTaskText version;
    EXPECT_EQ(environment->get_BrowserVersionString(version.put()), S_OK);
    environment.reset();
}

}  // namespace
}  // namespace zorvik
