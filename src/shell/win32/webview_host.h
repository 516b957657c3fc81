#pragma once

// The WebView2 control in the Win32 window: creates the environment (trying
// again where a retry can help), the view, its settings and scripts, shows
// the fixed page and carries messages between page and runtime. It brings
// the page back after its processes fail: the page is loaded again when its
// renderer ends or the view leaves it for the runtime's error page, the view
// is made again when the browser process ends or the page stops responding
// for too long. When WebView2 can't show the page in time, or fails too often
// within a while, it gives up and says why; the window then continues in the
// browser. It tells the window the view's rasterization scale, which the
// window's size follows.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/runtime.h"
#include "shell/win32/com.h"
#include "shell/win32/webview2.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/window_transport.h"
#include "shell/window.h"

namespace zorvik::shell::win32 {

// Posted to the window for the host's own steps, which run from the window
// loop, never inside a WebView2 callback (closing the view that called is
// not safe there). The window hands them to WebViewHost::step.
inline constexpr UINT kHostMessage = WM_APP + 3;
// The window's timers that belong to the host; WebViewHost::timer takes them.
inline constexpr UINT_PTR kStartTimer = 1;
inline constexpr UINT_PTR kRetryTimer = 2;
inline constexpr UINT_PTR kHangTimer = 3;

class WebViewHost {
public:
    // `give_up` receives the reason, on the window's thread, once. `rescale`
    // receives the view's rasterization scale (window pixels per CSS pixel)
    // once the view exists and whenever it changes.
    WebViewHost(HWND window, const WindowSettings& settings, Runtime& runtime, WindowTransport& transport,
                std::function<void(const std::string& reason)> give_up, std::function<void(double scale)> rescale);
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // Starts WebView2 on the window's thread; `apartment` is that thread's
    // COM initialisation. Failures end in give_up.
    void start(HRESULT apartment);

    // The window is going away: closes the view, if there is one, and makes
    // no new one. A view still being created fails then, and is not retried.
    void close();

    // Window thread: the window's events that concern the view.
    void focus();
    void layout(bool minimized);
    void parentMoved();
    void flush();
    void timer(UINT_PTR id);
    void step(WPARAM step, LPARAM generation);
    // Hands the view's present rasterization scale to `rescale`; nothing
    // without a view or a runtime that has none.
    void reportScale();

private:
    enum class Stage { starting, showing, given_up };
    enum Step : WPARAM { reload = 1, recreate = 2, give_up = 3 };

    // WEBVIEW2_DEFAULT_BACKGROUND_COLOR in the process's environment while
    // an environment and its view are created (the runtime reads it for the
    // view's first frame), and the value the user had (or none) again once
    // the view exists, so that the processes the launcher starts later
    // (the managed application among them) do not inherit the launcher's.
    class BackgroundVariable {
    public:
        BackgroundVariable() = default;
        BackgroundVariable(const BackgroundVariable&) = delete;
        BackgroundVariable& operator=(const BackgroundVariable&) = delete;
        ~BackgroundVariable() { restore(); }

        void set(const std::wstring& argb);
        void restore();

    private:
        bool set_ = false;
        std::optional<std::wstring> saved_;
    };

    void createEnvironment();
    void createEnvironmentWith(webview2::Engine engine);
    void environmentFailed(HRESULT result, const char* what);
    void controllerFailed(HRESULT result, std::string reason);
    void retry(HRESULT result, const std::string& reason);
    HRESULT environmentCreated(std::uint64_t generation, HRESULT result,
                               webview2::ICoreWebView2Environment* environment);
    HRESULT controllerCreated(std::uint64_t generation, HRESULT result, webview2::ICoreWebView2Controller* controller);
    Status setUpView(std::uint64_t generation);
    void applySettings(webview2::ICoreWebView2Settings* view_settings);
    HRESULT scriptAdded(std::uint64_t generation, HRESULT result);
    void navigateToPage();
    HRESULT navigationStarting(std::uint64_t generation, webview2::ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT navigationCompleted(std::uint64_t generation, webview2::ICoreWebView2NavigationCompletedEventArgs* args);
    void otherNavigationCompleted(bool success);
    void pageShown();
    HRESULT processFailed(std::uint64_t generation, webview2::ICoreWebView2ProcessFailedEventArgs* args);
    void pageUnresponsive();
    void endHang();
    HRESULT webMessage(std::uint64_t generation, webview2::ICoreWebView2WebMessageReceivedEventArgs* args);
    bool countRecovery();
    void post(Step step);
    void giveUp(std::string reason);
    void closeView();

    const HWND window_;
    const WindowSettings& settings_;
    Runtime& runtime_;
    WindowTransport& transport_;
    const std::function<void(const std::string&)> give_up_;
    const std::function<void(double)> rescale_;

    Stage stage_ = Stage::starting;
    // Set once the window is going away (close()).
    bool closing_ = false;
    std::string reason_;
    std::optional<webview2::Engine> engine_;
    std::filesystem::path data_folder_;
    std::string version_;
    // Counts the environments asked for: completions and events of an
    // earlier one (a view given up, a browser that ended) are ignored.
    std::uint64_t generation_ = 0;
    int attempts_ = 0;
    int recoveries_ = 0;
    // When the processes ended (GetTickCount64), within the crash window.
    std::deque<ULONGLONG> failures_;
    // When the page was first reported unresponsive in the present hang.
    std::optional<ULONGLONG> hang_since_;
    int scripts_pending_ = 0;
    // The page's own navigation: only its completion decides whether the
    // page has loaded.
    bool awaiting_page_ = false;
    std::optional<UINT64> page_navigation_;

    BackgroundVariable background_;
    ComPtr<webview2::ICoreWebView2Environment> environment_;
    ComPtr<webview2::ICoreWebView2Controller> controller_;
    ComPtr<webview2::ICoreWebView2> webview_;
};

}  // namespace zorvik::shell::win32
