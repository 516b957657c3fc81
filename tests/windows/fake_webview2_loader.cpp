// A WebView2Loader.dll for tests, with no browser behind it: every
// environment fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), which is
// what Microsoft's loader gives when it finds no runtime. It either returns
// that at once or, with ZORVIK_FAKE_LOADER=callback in the environment,
// reports it to the completion handler. It remembers the user data folder it
// was given.
//
// Copied into a runtime's folder as EBWebView\x64\EmbeddedBrowserWebView.dll,
// it stands in for the runtime's library too: its environments fail the same
// way, and each call is written to calls.txt beside the copy that was called,
// so that a test sees which runtime the launcher chose and how it asked.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/win32/webview2.h"

namespace {
std::wstring user_data_folder;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR folder, IUnknown*,
    zorvik::shell::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    user_data_folder = folder == nullptr ? L"" : folder;
    const char* mode = std::getenv("ZORVIK_FAKE_LOADER");
    if (mode != nullptr && std::strcmp(mode, "callback") == 0) {
        handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// The runtime's entry point: "<check running instance> <runtime type> <user
// data folder>" goes to calls.txt in this copy's folder.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR folder, IUnknown*,
    zorvik::shell::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
    // Any address inside this copy names its module.
    static const char inside = 0;
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&inside), &self);
    wchar_t path[MAX_PATH] = L"";
    std::wstring calls(path, GetModuleFileNameW(self, path, MAX_PATH));
    calls = calls.substr(0, calls.find_last_of(L'\\') + 1) + L"calls.txt";
    std::wstring line = std::to_wstring(check_running_instance ? 1 : 0) + L" " + std::to_wstring(runtime_type) + L" " +
                        (folder == nullptr ? L"(null)" : folder) + L"\n";
    std::string text(
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr),
        '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(),
                        static_cast<int>(text.size()), nullptr, nullptr);
    if (FILE* file = _wfopen(calls.c_str(), L"ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// The user data folder of the last environment asked for.
extern "C" __declspec(dllexport) const wchar_t* FakeLoaderUserDataFolder() { return user_data_folder.c_str(); }
