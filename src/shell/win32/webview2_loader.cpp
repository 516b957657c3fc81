#include "shell/win32/webview2_loader.h"

#include <shlobj.h>

#include <optional>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "shell/win32/win32_text.h"

namespace zorvik::shell::webview2 {
namespace {

namespace fs = std::filesystem;

// The Evergreen WebView2 runtime's client identifier for Microsoft's updater.
constexpr wchar_t kRuntimeClient[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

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

// The version folders where a registered runtime may be, most specific first:
// the folder the updater records in ClientState ("EBWebView", ending in the
// version), the one it records as the client's location, and the default
// installation folder.
std::vector<fs::path> versionFolders(const Registration& registration, const std::wstring& version) {
    std::wstring updater = registration.updater;
    std::vector<fs::path> folders;
    if (auto recorded = registryText(registration.root, updater + L"\\ClientState\\" + kRuntimeClient, L"EBWebView"))
        folders.emplace_back(*recorded);
    if (auto location = registryText(registration.root, updater + L"\\Clients\\" + kRuntimeClient, L"location"))
        folders.push_back(fs::path(*location) / version);
    if (fs::path base = knownFolder(registration.install_base); !base.empty())
        folders.push_back(base / L"Microsoft" / L"EdgeWebView" / L"Application" / version);
    return folders;
}

// The first registered runtime whose library loads: one installed for all
// users that fails to load (damaged, or half-way through an update) leaves
// the one installed for this user.
Result<Engine> installedRuntime() {
    std::string reason = "no WebView2 runtime is registered";
    std::string load_failure;
    for (const Registration& registration : kRegistrations) {
        std::wstring clients = std::wstring(registration.updater) + L"\\Clients\\" + kRuntimeClient;
        // The updater leaves "pv" empty or "0.0.0.0" once the runtime is gone.
        std::optional<std::wstring> version = registryText(registration.root, clients, L"pv");
        if (!version || *version == L"0.0.0.0") continue;
        std::string version_text = win32::narrow(*version);
        reason = sprintf("the WebView2 runtime %s is registered, but its EmbeddedBrowserWebView.dll is missing",
                         version_text);
        for (const fs::path& folder : versionFolders(registration, *version)) {
            fs::path path = runtimeLibrary(folder);
            if (!isFile(path)) continue;
            HMODULE library = loadLibrary(path);
            if (library == nullptr) {
                load_failure =
                    sprintf("cannot load %s: %s", win32::narrow(path.native()), win32::errorText(GetLastError()));
                continue;
            }
            auto create =
                exportedFunction<CreateEnvironmentInternal>(library, "CreateWebViewEnvironmentWithOptionsInternal");
            if (create == nullptr) {
                load_failure =
                    sprintf("%s lacks CreateWebViewEnvironmentWithOptionsInternal", win32::narrow(path.native()));
                FreeLibrary(library);
                continue;
            }
            return Engine{
                .description = sprintf("the WebView2 runtime %s in %s", version_text, win32::narrow(folder.native())),
                .create =
                    [create](const fs::path& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
                        // Check for a running browser that shares the data folder;
                        // 0: an installed runtime.
                        return create(true, 0, user_data_folder.c_str(), nullptr, handler);
                    },
            };
        }
    }
    return fail(load_failure.empty() ? reason : load_failure);
}

}  // namespace

Result<Engine> findEngine() {
    Result<Engine> loader = loaderBesideExecutable();
    if (loader) return loader;
    Result<Engine> runtime = installedRuntime();
    if (runtime) return runtime;
    return failf("%s; %s", loader.error(), runtime.error());
}

}  // namespace zorvik::shell::webview2
