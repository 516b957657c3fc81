#pragma once

// Finds the WebView2 engine that creates the window's web view. The SDK's
// loader library is not part of this build, so the launcher looks for the
// engine itself: first a WebView2Loader.dll beside the executable (a copy of
// Microsoft's loader that a deployment may carry, which applies the
// documented overrides itself), then the runtime that Microsoft's loader
// would pick: the folder an administrator or developer names through
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or the BrowserExecutableFolder policy,
// or else the installed Evergreen runtime that Windows 10 and 11 keep up to
// date, or a preview channel of Microsoft Edge (Beta, Dev, Canary) in the
// order the channel preference sets.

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
// Every call looks again, so a runtime installed or updated since the last
// call is found. Fails with the reason when there is no engine or its
// library can't be loaded.
Result<Engine> findEngine();

// The runtime part of findEngine: the overridden folder when one is set
// (and then only that folder), else the first installed channel whose
// library loads. Fails with the reason, naming the override that pointed
// nowhere or the channel registered without its library.
Result<Engine> findRuntime();

}  // namespace zorvik::shell::webview2
