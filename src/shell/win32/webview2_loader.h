#pragma once

// Finds the WebView2 engine that creates the window's web view. The SDK's
// loader library is not part of this build, so the launcher looks for the
// engine itself: first a WebView2Loader.dll beside the executable (a copy of
// Microsoft's loader that a deployment may carry), then the installed
// Evergreen WebView2 runtime that Windows 10 and 11 keep up to date.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "shell/win32/webview2.h"

namespace zorvik::shell::webview2 {

struct Engine {
    // What was found, for the log: "WebView2Loader.dll beside the executable"
    // or "the WebView2 runtime 120.0.2210.91 in <folder>".
    std::string description;
    // Starts creating an environment whose browser keeps its data in
    // `user_data_folder`; `handler` receives the environment on this thread's
    // message loop. Returns the failure to start.
    std::function<HRESULT(const std::filesystem::path& user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>
        create;
};

// Finds an engine. The library found stays loaded until the process ends.
// Fails with the reason when there is no engine or its library can't be
// loaded.
Result<Engine> findEngine();

}  // namespace zorvik::shell::webview2
