// A WebView2Loader.dll for tests, with no browser behind it: every
// environment fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), which is
// what Microsoft's loader gives when it finds no runtime. It either returns
// that at once or, with ZORVIK_FAKE_LOADER=callback in the environment,
// reports it to the completion handler. It remembers the user data folder it
// was given.

#include <windows.h>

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

// The user data folder of the last environment asked for.
extern "C" __declspec(dllexport) const wchar_t* FakeLoaderUserDataFolder() { return user_data_folder.c_str(); }
