#include "shell/win32/webview2_loader.h"

#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shell/win32/win32_text.h"

namespace zorvik::shell::webview2 {
namespace {

namespace fs = std::filesystem;

// What Microsoft's updater installs that can run a web view, from the most
// stable: the Evergreen WebView2 runtime, then Microsoft Edge's preview
// channels, each under its own client identifier.
struct Channel {
    const char* name;  // for the log
    const wchar_t* client;
    // The folder under Microsoft in the installation base where the channel
    // goes by default; null where the updater's keys are the only record.
    const wchar_t* default_folder;
};

const Channel kChannels[] = {
    {"the WebView2 runtime", L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"EdgeWebView"},
    {"Microsoft Edge Beta", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}", nullptr},
    {"Microsoft Edge Dev", L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", nullptr},
    {"Microsoft Edge Canary", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}", L"Edge SxS"},
};

// Where administrators (group policy) and developers set WebView2's
// overrides: one key per setting, whose values are named after the
// application's executable, or "*" for every application.
constexpr wchar_t kPolicies[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2";

// Where the updater registers the runtime: installed for all users (a 32-bit
// program, so under WOW6432Node), or for the current user only.
struct Registration {
    HKEY root;
    const wchar_t* updater;      // the updater's key, holding Clients and ClientState
    KNOWNFOLDERID install_base;  // the folder an installation of this kind goes to by default
};

const Registration kRegistrations[] = {
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate", FOLDERID_ProgramFilesX86},
    {HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate", FOLDERID_LocalAppData},
};

// A REG_SZ value, or nothing when the key or value is missing or empty.
std::optional<std::wstring> registryText(HKEY root, const std::wstring& key, const wchar_t* value) {
    DWORD size = 0;
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(wcsnlen(text.c_str(), text.size()));
    if (text.empty()) return std::nullopt;
    return text;
}

// A REG_SZ or REG_DWORD value as text (a number in decimal), or nothing when
// it is missing or empty: policies are written either way.
std::optional<std::wstring> registrySetting(HKEY root, const std::wstring& key, const wchar_t* value) {
    if (std::optional<std::wstring> text = registryText(root, key, value)) return text;
    DWORD number = 0;
    DWORD size = sizeof(number);
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &number, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::to_wstring(number);
}

// A setting that overrides the lookup, and where it was set, for the log.
struct Override {
    std::wstring value;
    std::string source;
};

// The override of one setting, as Microsoft's loader reads it: its
// environment variable, or else its policy, the machine's before the user's,
// and within each the value for this executable before the one for "*".
std::optional<Override> findOverride(const wchar_t* variable, const wchar_t* policy) {
    if (std::optional<std::wstring> value = platform::windows::environmentValue(variable))
        return Override{*value, win32::narrow(variable)};
    std::vector<std::wstring> names;
    if (Result<fs::path> executable = platform::executablePath()) names.push_back(executable->filename().wstring());
    names.emplace_back(L"*");
    const std::wstring key = std::wstring(kPolicies) + L"\\" + policy;
    const std::pair<HKEY, const char*> roots[] = {{HKEY_LOCAL_MACHINE, "HKLM"}, {HKEY_CURRENT_USER, "HKCU"}};
    for (const auto& [root, root_name] : roots) {
        for (const std::wstring& name : names) {
            if (std::optional<std::wstring> value = registrySetting(root, key, name.c_str()))
                return Override{*value, zorvik::sprintf("the policy %s\\%s \"%s\"", root_name, win32::narrow(key),
                                                        win32::narrow(name))};
        }
    }
    return std::nullopt;
}

// Whether the channel preference or the channel search kind asks for the
// least stable channel first; each is 1 for that, anything else keeps the
// default order.
bool leastStableFirst() {
    const std::pair<const wchar_t*, const wchar_t*> settings[] = {
        {L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"ReleaseChannelPreference"},
        {L"WEBVIEW2_CHANNEL_SEARCH_KIND", L"ChannelSearchKind"},
    };
    for (const auto& [variable, policy] : settings) {
        std::optional<Override> preference = findOverride(variable, policy);
        if (preference && preference->value == L"1") return true;
    }
    return false;
}

fs::path knownFolder(const KNOWNFOLDERID& id) {
    wchar_t* folder = nullptr;
    fs::path path;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder))) path = folder;
    CoTaskMemFree(folder);
    return path;
}

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The runtime's own library in one of its version folders.
fs::path runtimeLibrary(const fs::path& version_folder) {
    return version_folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

HMODULE loadLibrary(const fs::path& path) {
    // The library's own dependencies are found beside it.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// GetProcAddress gives every export the same function type; the cast through
// void (*)() is the one GCC accepts without -Wcast-function-type.
template <typename Function>
Function exportedFunction(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

Result<Engine> loaderBesideExecutable() {
    Result<fs::path> executable = platform::executablePath();
    if (!executable) return std::unexpected(executable.error());
    fs::path loader = executable->parent_path() / L"WebView2Loader.dll";
    if (!isFile(loader)) return fail("no WebView2Loader.dll beside the executable");
    HMODULE library = loadLibrary(loader);
    if (library == nullptr)
        return failf("cannot load %s: %s", win32::narrow(loader.native()), win32::errorText(GetLastError()));
    auto create = exportedFunction<CreateEnvironmentWithOptions>(library, "CreateCoreWebView2EnvironmentWithOptions");
    if (create == nullptr)
        return failf("%s lacks CreateCoreWebView2EnvironmentWithOptions", win32::narrow(loader.native()));
    return Engine{
        .description = "WebView2Loader.dll beside the executable",
        .create =
            [create](const fs::path& user_data_folder,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
                // A null browser folder selects the installed runtime.
                return create(nullptr, user_data_folder.c_str(), nullptr, handler);
            },
    };
}

// Loads the runtime library at `path`, which exists; `runtime_type` tells
// the runtime how it was found (see CreateEnvironmentInternal).
Result<Engine> loadRuntime(const fs::path& path, int runtime_type, std::string description) {
    HMODULE library = loadLibrary(path);
    if (library == nullptr)
        return fail(
            zorvik::sprintf("cannot load %s: %s", win32::narrow(path.native()), win32::errorText(GetLastError())));
    auto create = exportedFunction<CreateEnvironmentInternal>(library, "CreateWebViewEnvironmentWithOptionsInternal");
    if (create == nullptr) {
        FreeLibrary(library);
        return fail(
            zorvik::sprintf("%s lacks CreateWebViewEnvironmentWithOptionsInternal", win32::narrow(path.native())));
    }
    return Engine{
        .description = std::move(description),
        .create =
            [create, runtime_type](const fs::path& user_data_folder,
                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
                // Check for a running browser that shares the data folder.
                return create(true, runtime_type, user_data_folder.c_str(), nullptr, handler);
            },
    };
}

// The runtime in the folder an override names: a fixed version the
// deployment carries, or a preview channel's version folder. A relative
// folder is beside the executable. Microsoft's loader refuses a Microsoft
// Edge browser's own folder, and so does this.
Result<Engine> runtimeInFolder(const Override& folder_override) {
    fs::path folder = fs::path(folder_override.value).make_preferred();
    if (folder.is_relative()) {
        Result<fs::path> executable = platform::executablePath();
        if (!executable) return std::unexpected(executable.error());
        folder = executable->parent_path() / folder;
    }
    std::string folder_text = win32::narrow(folder.native());
    std::wstring lowered = folder.native() + L"\\";
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](wchar_t c) { return std::towlower(c); });
    if (lowered.find(L"\\edge\\application\\") != std::wstring::npos)
        return fail(zorvik::sprintf("%s names %s, which is a Microsoft Edge browser's folder, not a WebView2 runtime's",
                                    folder_override.source, folder_text));
    fs::path library = runtimeLibrary(folder);
    if (!isFile(library))
        return fail(zorvik::sprintf("%s names %s, which holds no EBWebView\\x64\\EmbeddedBrowserWebView.dll",
                                    folder_override.source, folder_text));
    // 1: a fixed runtime, which the updater does not keep.
    return loadRuntime(library, 1,
                       zorvik::sprintf("the WebView2 runtime in %s (from %s)", folder_text, folder_override.source));
}

// The version folders where a registered channel may be, most specific
// first: the folder the updater records in ClientState ("EBWebView", ending in
// the version), the one it records as the client's location, and the
// default installation folder.
std::vector<fs::path> versionFolders(const Registration& registration, const Channel& channel,
                                     const std::wstring& version) {
    std::wstring updater = registration.updater;
    std::vector<fs::path> folders;
    if (auto recorded = registryText(registration.root, updater + L"\\ClientState\\" + channel.client, L"EBWebView"))
        folders.emplace_back(*recorded);
    if (auto location = registryText(registration.root, updater + L"\\Clients\\" + channel.client, L"location"))
        folders.push_back(fs::path(*location) / version);
    if (fs::path base = knownFolder(registration.install_base); !base.empty() && channel.default_folder != nullptr)
        folders.push_back(base / L"Microsoft" / channel.default_folder / L"Application" / version);
    return folders;
}

// The first registered channel whose library loads, in the order the channel
// preference sets, and within a channel the installation for all users
// first: one that fails to load (damaged, or half-way through an update)
// leaves the next.
Result<Engine> installedRuntime() {
    std::vector<const Channel*> order;
    for (const Channel& channel : kChannels) order.push_back(&channel);
    if (leastStableFirst()) std::reverse(order.begin(), order.end());
    std::string missing;
    std::string load_failure;
    for (const Channel* channel : order) {
        for (const Registration& registration : kRegistrations) {
            std::wstring clients = std::wstring(registration.updater) + L"\\Clients\\" + channel->client;
            // The updater leaves "pv" empty or "0.0.0.0" once the channel is gone.
            std::optional<std::wstring> version = registryText(registration.root, clients, L"pv");
            if (!version || *version == L"0.0.0.0") continue;
            std::string version_text = win32::narrow(*version);
            if (missing.empty())
                missing = zorvik::sprintf("%s %s is registered, but its EmbeddedBrowserWebView.dll is missing",
                                          channel->name, version_text);
            for (const fs::path& folder : versionFolders(registration, *channel, *version)) {
                fs::path path = runtimeLibrary(folder);
                if (!isFile(path)) continue;
                // 0: an installed runtime.
                Result<Engine> engine = loadRuntime(
                    path, 0,
                    zorvik::sprintf("%s %s in %s", channel->name, version_text, win32::narrow(folder.native())));
                if (engine) return engine;
                if (load_failure.empty()) load_failure = engine.error().text();
            }
        }
    }
    if (!load_failure.empty()) return fail(load_failure);
    return fail(missing.empty() ? std::string("no WebView2 runtime is registered") : missing);
}

}  // namespace

Result<Engine> findRuntime() {
    // A folder that an override names replaces the search, as in Microsoft's
    // loader: when it holds no runtime, that is the reason.
    if (std::optional<Override> folder =
            findOverride(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"BrowserExecutableFolder"))
        return runtimeInFolder(*folder);
    return installedRuntime();
}

Result<Engine> findEngine() {
    Result<Engine> loader = loaderBesideExecutable();
    if (loader) return loader;
    Result<Engine> runtime = findRuntime();
    if (runtime) return runtime;
    return failf("%s; %s", loader.error(), runtime.error());
}

}  // namespace zorvik::shell::webview2
