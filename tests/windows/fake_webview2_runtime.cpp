// An EmbeddedBrowserWebView.dll for tests, standing in for an installed
// WebView2 runtime that fails to start: it writes the arguments it was given
// to "calls.txt" beside itself, one call per line, and fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).

#include <windows.h>

#include <cstdio>
#include <string>

#include "shell/win32/webview2.h"

namespace {

// This library's own folder.
std::wstring ownFolder() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ownFolder), &self);
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown*,
    zorvik::shell::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
    std::wstring line = std::to_wstring(check_running_instance ? 1 : 0) + L" " + std::to_wstring(runtime_type) + L" " +
                        (user_data_folder == nullptr ? L"(null)" : user_data_folder) + L"\n";
    int size =
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), size, nullptr, nullptr);
    std::wstring calls = ownFolder() + L"\\calls.txt";
    if (FILE* file = _wfopen(calls.c_str(), L"ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
