// The window with a WebView2Loader.dll beside the executable (the test's own
// fake, which has no browser behind it): the launcher prefers that loader,
// gives it a user data folder of its own, and when the loader fails it
// continues in the browser and logs why.
//
// Without that loader, the launcher picks the runtime as Microsoft's loader
// does: the folder the environment variable or the policy names, else the
// installed channels in the order the channel preference sets. Those rows
// write the updater's keys and the policies into the registry, so they run
// only under Wine, whose registry belongs to the test's prefix; copies of
// the fake loader stand in for the runtimes' libraries.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "shell/runtime.h"
#include "shell/win32/webview2_loader.h"
#include "shell/window.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zorvik {
namespace {

using ::testing::HasSubstr;

struct Case {
    const char* mode;      // how the fake loader fails
    const char* reported;  // how the log says it
};

TEST(WebView2Loader, ALoaderBesideTheExecutableIsUsedAndItsFailureSendsTheLauncherToTheBrowser) {
    const Case cases[] = {
        {"return", "WebView2Loader.dll beside the executable did not start: "},
        {"callback", "WebView2Loader.dll beside the executable could not create its environment: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        _putenv_s("ZORVIK_FAKE_LOADER", c.mode);
        test::LogCapture log;
        shell::Runtime runtime;
        bool opened = false;
        shell::WindowSettings settings;
        settings.title = "Zorvik Duradod Launcher";
        settings.open_browser = [&](const std::string&) -> Status {
            opened = true;
            runtime.quit();
            return {};
        };

        Status ran = shell::runWindow(settings, runtime, {});
        runtime.shutdown();

        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_TRUE(opened);
        // The system's words for ERROR_FILE_NOT_FOUND differ between Windows
        // and Wine; the code does not.
        EXPECT_THAT(log.text(), HasSubstr(std::string("window: no WebView2 (") + c.reported));
        EXPECT_THAT(log.text(), HasSubstr("(0x80070002)); continuing in the browser at http://127.0.0.1:"));

        HMODULE loader = GetModuleHandleW(L"WebView2Loader.dll");
        ASSERT_NE(loader, nullptr) << "the fake loader beside the test was not loaded";
        using Folder = const wchar_t* (*)();
        auto folder =
            reinterpret_cast<Folder>(reinterpret_cast<void (*)()>(GetProcAddress(loader, "FakeLoaderUserDataFolder")));
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(std::filesystem::path(folder()), platform::userDataDir("zorvik-connect") / "webview2");
    }
}

namespace fs = std::filesystem;

// The updater's client keys of the WebView2 runtime and of Microsoft Edge's
// preview channels.
enum Channel { kStable, kBeta, kDev, kCanary };
constexpr const wchar_t* kClientIds[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};
constexpr wchar_t kMachineUpdater[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate";
constexpr wchar_t kUserUpdater[] = L"Software\\Microsoft\\EdgeUpdate";
constexpr wchar_t kPolicies[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2";
constexpr const char* kVariables[] = {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
                                      "WEBVIEW2_CHANNEL_SEARCH_KIND"};
constexpr wchar_t kVersion[] = L"1.2.3.4";

// A channel registered for the machine or the user, in a folder named
// `label`, with or without its library.
struct Install {
    Channel channel;
    HKEY root;
    std::string label;
    bool library = true;
};

// A policy value under Software\Policies\Microsoft\Edge\WebView2\<policy>,
// named after this executable (`own`) or "*". A BrowserExecutableFolder value
// is the label of a folder of the scene.
struct Policy {
    HKEY root;
    const wchar_t* policy;
    bool own;
    std::string value;
    DWORD type = REG_SZ;
};

struct Variable {
    const char* name;
    std::string value;  // a folder label for WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
};

struct LookupCase {
    const char* name = "";
    std::vector<Install> installs = {};
    std::vector<std::string> fixed = {};  // labels of folders holding a fixed runtime
    std::vector<Policy> policies = {};
    std::vector<Variable> variables = {};
    // The fixed folders are beside the executable, and the variable names its
    // folder relative to the executable's.
    bool relative = false;
    std::string chosen = {};  // the label of the runtime used; empty when none is
    int runtime_type = 0;
    std::string said = {};  // part of the description, or of the reason when none is used
};

// Fresh folders, one in the temporary folder and one beside the executable,
// and the updater's keys and the policies, removed at the end. The launcher
// keeps the runtime library it loaded until its process ends, so a folder
// holding a loaded copy stays until a later run of this test removes it.
class Scene {
public:
    Scene() {
        static int count = 0;
        Result<fs::path> executable = platform::executablePath();
        EXPECT_TRUE(executable) << executable.error().text();
        fs::path bases[] = {fs::temp_directory_path(), executable ? executable->parent_path() : fs::path()};
        std::string own = "zorvik-webview2-loader-" + std::to_string(GetCurrentProcessId()) + "-";
        std::error_code ignored;
        for (const fs::path& base : bases) {
            for (const fs::directory_entry& entry : fs::directory_iterator(base, ignored)) {
                std::string name = utf8FromPath(entry.path().filename());
                if (name.starts_with("zorvik-webview2-loader-") && !name.starts_with(own))
                    (void)platform::removeTree(entry.path());
            }
        }
        own += std::to_string(++count);
        folder_ = bases[0] / own;
        beside_ = bases[1] / own;
        fs::create_directories(folder_);
        tidy();
    }
    ~Scene() {
        tidy();
        (void)platform::removeTree(folder_);
        (void)platform::removeTree(beside_);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    fs::path at(const std::string& label) const { return folder_ / pathFromUtf8(label); }

    // A fixed runtime's folder, and how the variable names it.
    fs::path fixedFolder(const LookupCase& c, const std::string& label) const {
        return c.relative ? beside_ / pathFromUtf8(label) : at(label);
    }
    std::string named(const LookupCase& c, const std::string& label) const {
        return utf8FromPath(c.relative ? beside_.filename() / pathFromUtf8(label) : at(label));
    }

    // The folder whose library the launcher should use for `label`.
    fs::path runtimeFolder(const LookupCase& c, const std::string& label) const {
        for (const Install& install : c.installs)
            if (install.label == label) return at(label) / kVersion;
        return fixedFolder(c, label);
    }

    void install(const Install& install) {
        std::wstring updater = install.root == HKEY_LOCAL_MACHINE ? kMachineUpdater : kUserUpdater;
        std::wstring clients = updater + L"\\Clients\\" + kClientIds[install.channel];
        setText(install.root, clients, L"pv", kVersion);
        setText(install.root, clients, L"location", at(install.label).wstring());
        if (install.library) addLibrary(at(install.label) / kVersion);
    }

    void setPolicy(const Policy& policy, const std::wstring& executable) {
        std::wstring key = std::wstring(kPolicies) + L"\\" + policy.policy;
        std::wstring name = policy.own ? executable : L"*";
        if (policy.type == REG_DWORD) {
            DWORD number = static_cast<DWORD>(std::stoul(policy.value));
            ASSERT_EQ(RegSetKeyValueW(policy.root, key.c_str(), name.c_str(), REG_DWORD, &number, sizeof(number)),
                      ERROR_SUCCESS);
            return;
        }
        std::wstring value = policy.policy == std::wstring(L"BrowserExecutableFolder")
                                 ? at(policy.value).wstring()
                                 : pathFromUtf8(policy.value).wstring();
        setText(policy.root, key, name.c_str(), value);
    }

    // A copy of the fake loader where a runtime keeps its library.
    void addLibrary(const fs::path& runtime_folder) {
        Result<fs::path> executable = platform::executablePath();
        ASSERT_TRUE(executable) << executable.error().text();
        fs::path target = runtime_folder / "EBWebView" / "x64";
        fs::create_directories(target);
        fs::copy_file(executable->parent_path() / "WebView2Loader.dll", target / "EmbeddedBrowserWebView.dll",
                      fs::copy_options::overwrite_existing);
    }

private:
    static void setText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    static void tidy() {
        for (const wchar_t* client : kClientIds) {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kMachineUpdater) + L"\\Clients\\" + client).c_str());
            RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kUserUpdater) + L"\\Clients\\" + client).c_str());
        }
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicies);
        RegDeleteTreeW(HKEY_CURRENT_USER, kPolicies);
    }

    fs::path folder_;
    fs::path beside_;
};

TEST(WebView2Loader, FindsTheRuntimeThroughTheDocumentedOverridesAndChannels) {
    if (!test::underWine()) GTEST_SKIP() << "writes the updater's keys and WebView2's policies: runs only under Wine";
    constexpr const char* kFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
    constexpr const wchar_t* kFolderPolicy = L"BrowserExecutableFolder";
    const HKEY kMachine = HKEY_LOCAL_MACHINE;
    const HKEY kUser = HKEY_CURRENT_USER;
    const Install stable{kStable, kUser, "stable"};
    const LookupCase cases[] = {
        {.name = "the variable names a fixed runtime, which is used instead of the installed one",
         .installs = {stable},
         .fixed = {"fixed"},
         .variables = {{kFolderVariable, "fixed"}},
         .chosen = "fixed",
         .runtime_type = 1,
         .said = "(from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER)"},
        {.name = "a relative folder is the one beside the executable",
         .installs = {stable},
         .fixed = {"fixed"},
         .variables = {{kFolderVariable, "fixed"}},
         .relative = true,
         .chosen = "fixed",
         .runtime_type = 1,
         .said = "(from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER)"},
        {.name = "the machine's policy names a folder for this executable",
         .installs = {stable},
         .fixed = {"fixed"},
         .policies = {{kMachine, kFolderPolicy, true, "fixed"}},
         .chosen = "fixed",
         .runtime_type = 1,
         .said = "(from the policy HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder "
                 "\"windows_webview2_loader_test.exe\")"},
        {.name = "the user's policy names a folder for every application",
         .installs = {stable},
         .fixed = {"fixed"},
         .policies = {{kUser, kFolderPolicy, false, "fixed"}},
         .chosen = "fixed",
         .runtime_type = 1,
         .said = "(from the policy HKCU\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder "
                 "\"*\")"},
        {.name = "the machine's policy wins over the user's",
         .fixed = {"machine", "user"},
         .policies = {{kUser, kFolderPolicy, true, "user"}, {kMachine, kFolderPolicy, false, "machine"}},
         .chosen = "machine",
         .runtime_type = 1,
         .said = "HKLM\\"},
        {.name = "this executable's own value wins over the one for every application",
         .fixed = {"own", "every"},
         .policies = {{kMachine, kFolderPolicy, false, "every"}, {kMachine, kFolderPolicy, true, "own"}},
         .chosen = "own",
         .runtime_type = 1,
         .said = "\"windows_webview2_loader_test.exe\""},
        {.name = "the variable wins over the policy",
         .fixed = {"variable", "policy"},
         .policies = {{kMachine, kFolderPolicy, true, "policy"}},
         .variables = {{kFolderVariable, "variable"}},
         .chosen = "variable",
         .runtime_type = 1,
         .said = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
        {.name = "an overridden folder without a runtime is the reason, not passed over",
         .installs = {stable},
         .fixed = {},
         .variables = {{kFolderVariable, "empty"}},
         .said = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names "},
        {.name = "a Microsoft Edge browser's own folder is refused",
         .installs = {stable},
         .fixed = {"Edge\\Application\\1.2.3.4"},
         .variables = {{kFolderVariable, "Edge\\Application\\1.2.3.4"}},
         .said = "which is a Microsoft Edge browser's folder, not a WebView2 runtime's"},
        {.name = "a preview channel is used when no stable runtime is installed",
         .installs = {{kBeta, kMachine, "beta"}},
         .chosen = "beta",
         .said = "Microsoft Edge Beta 1.2.3.4 in "},
        {.name = "the stable runtime comes before the preview channels",
         .installs = {{kCanary, kUser, "canary"}, {kDev, kMachine, "dev"}, stable},
         .chosen = "stable",
         .said = "the WebView2 runtime 1.2.3.4 in "},
        {.name = "the preview channels come in their order, Beta before Dev before Canary",
         .installs = {{kCanary, kUser, "canary"}, {kDev, kMachine, "dev"}},
         .chosen = "dev",
         .said = "Microsoft Edge Dev 1.2.3.4 in "},
        {.name = "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1 puts the least stable first",
         .installs = {stable, {kBeta, kUser, "beta"}, {kCanary, kUser, "canary"}},
         .variables = {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}},
         .chosen = "canary",
         .said = "Microsoft Edge Canary 1.2.3.4 in "},
        {.name = "the ReleaseChannelPreference policy reverses the order",
         .installs = {stable, {kBeta, kUser, "beta"}},
         .policies = {{kMachine, L"ReleaseChannelPreference", false, "1"}},
         .chosen = "beta",
         .said = "Microsoft Edge Beta 1.2.3.4 in "},
        {.name = "WEBVIEW2_CHANNEL_SEARCH_KIND=1 reverses the order",
         .installs = {stable, {kDev, kUser, "dev"}},
         .variables = {{"WEBVIEW2_CHANNEL_SEARCH_KIND", "1"}},
         .chosen = "dev",
         .said = "Microsoft Edge Dev 1.2.3.4 in "},
        {.name = "the ChannelSearchKind policy, a number, reverses the order",
         .installs = {stable, {kBeta, kMachine, "beta"}},
         .policies = {{kUser, L"ChannelSearchKind", true, "1", REG_DWORD}},
         .chosen = "beta",
         .said = "Microsoft Edge Beta 1.2.3.4 in "},
        {.name = "the variable's default order wins over the policy's reversed one",
         .installs = {stable, {kBeta, kUser, "beta"}},
         .policies = {{kMachine, L"ReleaseChannelPreference", false, "1"}},
         .variables = {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "0"}},
         .chosen = "stable",
         .said = "the WebView2 runtime 1.2.3.4 in "},
        {.name = "a preview channel registered without its library is the reason",
         .installs = {{kBeta, kUser, "beta", false}},
         .said = "Microsoft Edge Beta 1.2.3.4 is registered, but its EmbeddedBrowserWebView.dll is missing"},
        {.name = "nothing installed and nothing overridden is the reason", .said = "no WebView2 runtime is registered"},
    };
    Result<fs::path> executable = platform::executablePath();
    ASSERT_TRUE(executable) << executable.error().text();
    std::wstring executable_name = executable->filename().wstring();
    const fs::path data_folder = platform::userDataDir("zorvik-connect") / "webview2";
    // A row's own scene, with ASSERT ending only that row.
    auto check = [&](const LookupCase& c) {
        Scene scene;
        std::vector<std::unique_ptr<test::ScopedEnv>> variables;
        for (const char* name : kVariables) {
            std::optional<std::string> value;
            for (const Variable& variable : c.variables)
                if (std::string(variable.name) == name)
                    value = name == std::string(kFolderVariable) ? scene.named(c, variable.value) : variable.value;
            variables.push_back(std::make_unique<test::ScopedEnv>(name, value));
        }
        for (const Install& install : c.installs) scene.install(install);
        for (const std::string& label : c.fixed) scene.addLibrary(scene.fixedFolder(c, label));
        for (const Policy& policy : c.policies) scene.setPolicy(policy, executable_name);

        Result<shell::webview2::Engine> engine = shell::webview2::findRuntime();

        if (c.chosen.empty()) {
            ASSERT_FALSE(engine) << engine->description;
            EXPECT_THAT(engine.error().text(), HasSubstr(c.said));
            return;
        }
        ASSERT_TRUE(engine) << engine.error().text();
        fs::path folder = scene.runtimeFolder(c, c.chosen);
        EXPECT_THAT(engine->description, HasSubstr(" in " + utf8FromPath(folder)));
        EXPECT_THAT(engine->description, HasSubstr(c.said));
        EXPECT_EQ(engine->create(data_folder, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        // Check for a running browser, the kind of runtime, the data folder.
        EXPECT_EQ(test::readFile(folder / "EBWebView" / "x64" / "calls.txt"),
                  sprintf("1 %d %s\n", c.runtime_type, utf8FromPath(data_folder)));
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
}  // namespace zorvik
