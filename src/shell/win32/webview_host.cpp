#include "shell/win32/webview_host.h"

#include <system_error>
#include <utility>

#include "core/log.h"
#include "platform/platform.h"
#include "shell/page_channel.h"
#include "shell/win32/color.h"
#include "shell/win32/win32_text.h"

namespace zorvik::shell::win32 {
namespace {

namespace wv = webview2;

// How long WebView2 may take to show the page before the launcher continues
// in the browser: a first start on a slow machine takes several seconds.
constexpr UINT kStartLimitMs = 20000;
// Environments asked for before giving up, the first retry's delay (each
// later one waits twice as long): 0.5 + 1 + 2 + 4 seconds, well inside the
// start limit.
constexpr int kEnvironmentAttempts = 5;
constexpr UINT kFirstRetryMs = 500;
// The failure of a view's creation that, as WebView2's documentation says,
// no retry cures.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What a runtime version that an update in the background has retired
// reports: the files of the runtime found before are gone, a newer one is
// registered.
constexpr HRESULT kProductUninstalled = HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
constexpr wchar_t kBackgroundVariable[] = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
// How often the page is brought back within the crash window
// (WindowSettings::Recovery) before the launcher continues in the browser
// instead.
constexpr std::size_t kRecoveries = 3;

using EnvironmentHandler =
    Handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, wv::ICoreWebView2Environment*>;
using ControllerHandler =
    Handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, wv::ICoreWebView2Controller*>;
using ScriptAddedHandler =
    Handler<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using NavigationStartingHandler = Handler<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2*,
                                          wv::ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompletedHandler = Handler<wv::ICoreWebView2NavigationCompletedEventHandler, wv::ICoreWebView2*,
                                           wv::ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowHandler = Handler<wv::ICoreWebView2NewWindowRequestedEventHandler, wv::ICoreWebView2*,
                                 wv::ICoreWebView2NewWindowRequestedEventArgs*>;
using WebMessageHandler = Handler<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2*,
                                  wv::ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailedHandler =
    Handler<wv::ICoreWebView2ProcessFailedEventHandler, wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs*>;
using ScaleChangedHandler =
    Handler<wv::ICoreWebView2RasterizationScaleChangedEventHandler, wv::ICoreWebView2Controller*, IUnknown*>;

// Failures of environment creation that no retry cures: no runtime, a data
// folder that can't be made or written, a full disk, a system the runtime
// does not support. Others (a previous run's browser still closing on the
// same data folder) pass.
bool retryCanCure(HRESULT result) {
    for (HRESULT incurable :
         {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), E_ACCESSDENIED,
          HRESULT_FROM_WIN32(ERROR_DISK_FULL), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), E_INVALIDARG})
        if (result == incurable) return false;
    return true;
}

// The parts after the bridge, added to every document as one script: the
// style sheet as a <style> element in the head, then the interface, once the
// document has been parsed (where the Linux window adds them at the
// document's end). Only the top frame gets them, as on Linux.
std::string documentScript(std::string_view style, std::string_view script) {
    std::string add;
    for (PagePart part : kPageParts) {
        switch (part) {
            case PagePart::bridge:
                // Added on its own, first (topFrameOnly).
                break;
            case PagePart::style:
                add += styleScript(style);
                break;
            case PagePart::script:
                add += "var j=document.createElement('script');j.textContent=" + scriptLiteral(script) +
                       ";document.body.appendChild(j);";
                break;
        }
    }
    return "if(window===window.top){(function(){function add(){" + add +
           "}if(document.readyState==='loading'){document.addEventListener('DOMContentLoaded',add,{once:true});}"
           "else{add();}})();}";
}

std::string topFrameOnly(std::string_view script) { return "if(window===window.top){" + std::string(script) + "\n}"; }

// The settings' "#rrggbb" as the runtime's "AARRGGBB", fully opaque.
std::wstring argbText(const std::string& text) {
    Rgb color = parseColor(text);
    return widen(sprintf("FF%02X%02X%02X", unsigned{color.red}, unsigned{color.green}, unsigned{color.blue}));
}

wv::COREWEBVIEW2_COLOR colorOf(const std::string& text) {
    Rgb color = parseColor(text);
    return {0xff, color.red, color.green, color.blue};
}

}  // namespace

WebViewHost::WebViewHost(HWND window, const WindowSettings& settings, Runtime& runtime, WindowTransport& transport,
                         std::function<void(const std::string& reason)> give_up,
                         std::function<void(double scale)> rescale)
    : window_(window),
      settings_(settings),
      runtime_(runtime),
      transport_(transport),
      give_up_(std::move(give_up)),
      rescale_(std::move(rescale)) {}

WebViewHost::~WebViewHost() { close(); }

void WebViewHost::start(HRESULT apartment) {
    if (FAILED(apartment)) {
        giveUp(sprintf("COM cannot be initialised for WebView2: %s", errorText(apartment)));
        return;
    }
    Result<wv::Engine> engine = wv::findEngine();
    if (!engine) {
        giveUp(engine.error().text());
        return;
    }
    data_folder_ = platform::userDataDir("zorvik-connect");
    if (data_folder_.empty()) {
        giveUp("there is no user data folder for WebView2's data");
        return;
    }
    data_folder_ /= L"webview2";
    std::error_code ignored;
    // WebView2 reports a folder it can't create when the environment fails.
    std::filesystem::create_directories(data_folder_, ignored);

    SetTimer(window_, kStartTimer, kStartLimitMs, nullptr);
    createEnvironmentWith(std::move(*engine));
}

// Each new environment (a retry, a view made again after its browser ended)
// starts from the runtime found now: an update in the background retires
// the version found before, whose files are gone.
void WebViewHost::createEnvironment() {
    Result<wv::Engine> engine = wv::findEngine();
    if (!engine) {
        giveUp(engine.error().text());
        return;
    }
    createEnvironmentWith(std::move(*engine));
}

void WebViewHost::createEnvironmentWith(wv::Engine engine) {
    ++attempts_;
    std::uint64_t generation = ++generation_;
    engine_ = std::move(engine);
    // The runtime reads the view's first background from the process's
    // environment when it creates the view; the property set later comes
    // after a white frame.
    background_.set(argbText(settings_.background));
    auto handler =
        EnvironmentHandler::make([this, generation](HRESULT result, wv::ICoreWebView2Environment* environment) {
            return environmentCreated(generation, result, environment);
        });
    HRESULT started = engine_->create(data_folder_, handler.get());
    if (FAILED(started)) environmentFailed(started, "did not start");
}

void WebViewHost::environmentFailed(HRESULT result, const char* what) {
    if (stage_ != Stage::starting) return;
    background_.restore();
    std::string reason = sprintf("%s %s: %s", engine_->description, what, errorText(result));
    if (!retryCanCure(result)) {
        giveUp(reason);
        return;
    }
    retry(result, reason);
}

// WebView2's documentation: a view that could not be made is made again
// from a new environment, unless the runtime says no retry can help, or the
// window is going away (the creation then ends with E_ABORT).
void WebViewHost::controllerFailed(HRESULT result, std::string reason) {
    background_.restore();
    environment_.reset();
    if (closing_) {
        logf("window: %s; the window is closing", reason);
        giveUp(std::move(reason));
        return;
    }
    if (result == kInvalidState) {
        giveUp(std::move(reason));
        return;
    }
    retry(result, reason);
}

// Another environment after the delay, until the attempts are spent. A
// retired runtime version is no reason to wait: the newer one is there.
void WebViewHost::retry(HRESULT result, const std::string& reason) {
    if (attempts_ >= kEnvironmentAttempts) {
        giveUp(reason);
        return;
    }
    if (result == kProductUninstalled) {
        logf("window: %s; looking for the runtime again", reason);
        SetTimer(window_, kRetryTimer, USER_TIMER_MINIMUM, nullptr);
        return;
    }
    UINT delay = kFirstRetryMs << (attempts_ - 1);
    logf("window: %s; trying again in %u ms", reason, delay);
    SetTimer(window_, kRetryTimer, delay, nullptr);
}

HRESULT WebViewHost::environmentCreated(std::uint64_t generation, HRESULT result,
                                        wv::ICoreWebView2Environment* environment) {
    if (generation != generation_ || stage_ != Stage::starting) return S_OK;
    if (FAILED(result) || environment == nullptr) {
        environmentFailed(FAILED(result) ? result : E_POINTER, "could not create its environment");
        return S_OK;
    }
    environment_ = ComPtr<wv::ICoreWebView2Environment>::share(environment);
    CoTaskText version;
    if (SUCCEEDED(environment->get_BrowserVersionString(version.put()))) version_ = version.utf8();
    auto handler =
        ControllerHandler::make([this, generation](HRESULT created, wv::ICoreWebView2Controller* controller) {
            return controllerCreated(generation, created, controller);
        });
    HRESULT started = environment->CreateCoreWebView2Controller(window_, handler.get());
    if (FAILED(started))
        controllerFailed(started, sprintf("WebView2 %s could not start its view: %s", version_, errorText(started)));
    return S_OK;
}

HRESULT WebViewHost::controllerCreated(std::uint64_t generation, HRESULT result,
                                       wv::ICoreWebView2Controller* controller) {
    if (generation != generation_ || stage_ != Stage::starting) {
        // Too late: the launcher went on without this view meanwhile.
        if (controller != nullptr) controller->Close();
        return S_OK;
    }
    if (FAILED(result) || controller == nullptr) {
        HRESULT failure = FAILED(result) ? result : E_POINTER;
        controllerFailed(failure, sprintf("WebView2 %s could not create its view: %s", version_, errorText(failure)));
        return S_OK;
    }
    // The view has read its background.
    background_.restore();
    controller_ = ComPtr<wv::ICoreWebView2Controller>::share(controller);
    if (Status ready = setUpView(generation); !ready) giveUp(ready.error().text());
    return S_OK;
}

// Settings, event handlers and the scripts, then the page once the scripts
// are in place.
Status WebViewHost::setUpView(std::uint64_t generation) {
    if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_)
        return failf("WebView2 %s gave no view", version_);

    if (auto controller2 = controller_.query<wv::ICoreWebView2Controller2>())
        controller2->put_DefaultBackgroundColor(colorOf(settings_.background));

    ComPtr<wv::ICoreWebView2Settings> view_settings;
    if (FAILED(webview_->get_Settings(view_settings.put())) || !view_settings)
        return failf("WebView2 %s gave no settings", version_);
    applySettings(view_settings.get());

    wv::EventRegistrationToken token{};
    HRESULT added = webview_->add_NavigationStarting(
        NavigationStartingHandler::make([this, generation](wv::ICoreWebView2*,
                                                           wv::ICoreWebView2NavigationStartingEventArgs* args) {
            return navigationStarting(generation, args);
        }).get(),
        &token);
    if (SUCCEEDED(added)) {
        added = webview_->add_NavigationCompleted(
            NavigationCompletedHandler::make([this, generation](wv::ICoreWebView2*,
                                                                wv::ICoreWebView2NavigationCompletedEventArgs* args) {
                return navigationCompleted(generation, args);
            }).get(),
            &token);
    }
    if (SUCCEEDED(added)) {
        added = webview_->add_NewWindowRequested(
            NewWindowHandler::make([](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
                // Handled without a new window: nothing opens.
                return args->put_Handled(TRUE);
            }).get(),
            &token);
    }
    if (SUCCEEDED(added)) {
        added = webview_->add_WebMessageReceived(
            WebMessageHandler::make([this, generation](wv::ICoreWebView2*,
                                                       wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
                return webMessage(generation, args);
            }).get(),
            &token);
    }
    if (SUCCEEDED(added)) {
        added = webview_->add_ProcessFailed(
            ProcessFailedHandler::make([this, generation](wv::ICoreWebView2*,
                                                          wv::ICoreWebView2ProcessFailedEventArgs* args) {
                return processFailed(generation, args);
            }).get(),
            &token);
    }
    // The runtime follows the monitor's scale and the system's text size
    // itself; the window's size follows the runtime. Older runtimes have no
    // scale of their own: the window keeps the monitor's.
    auto controller3 = controller_.query<wv::ICoreWebView2Controller3>();
    if (SUCCEEDED(added) && controller3) {
        added = controller3->add_RasterizationScaleChanged(
            ScaleChangedHandler::make([this, generation](wv::ICoreWebView2Controller*, IUnknown*) {
                if (generation == generation_) reportScale();
                return S_OK;
            }).get(),
            &token);
    }
    if (FAILED(added)) return failf("WebView2 %s refused an event handler: %s", version_, errorText(added));

    reportScale();
    // Fills the window and makes the view visible.
    layout(IsIconic(window_) != FALSE);

    // In the page's order: the bridge on its own, then the style sheet and
    // the interface in one script.
    scripts_pending_ = 2;
    for (const std::string& script :
         {topFrameOnly(bridgeScript()), documentScript(settings_.style, settings_.script)}) {
        HRESULT queued = webview_->AddScriptToExecuteOnDocumentCreated(
            widen(script).c_str(), ScriptAddedHandler::make([this, generation](HRESULT result, LPCWSTR) {
                                       return scriptAdded(generation, result);
                                   }).get());
        if (FAILED(queued)) return failf("WebView2 %s refused a script: %s", version_, errorText(queued));
    }
    return {};
}

// The launcher's page is no document to zoom, print, search or inspect; a
// runtime too old for the accelerator setting still shows it.
void WebViewHost::applySettings(wv::ICoreWebView2Settings* view_settings) {
    view_settings->put_IsWebMessageEnabled(TRUE);
    view_settings->put_AreDefaultContextMenusEnabled(FALSE);
    view_settings->put_AreDevToolsEnabled(settings_.inspector ? TRUE : FALSE);
    view_settings->put_IsStatusBarEnabled(FALSE);
    view_settings->put_AreHostObjectsAllowed(FALSE);
    view_settings->put_IsZoomControlEnabled(FALSE);
    ComPtr<wv::ICoreWebView2Settings> own = ComPtr<wv::ICoreWebView2Settings>::share(view_settings);
    if (auto settings3 = own.query<wv::ICoreWebView2Settings3>())
        settings3->put_AreBrowserAcceleratorKeysEnabled(settings_.inspector ? TRUE : FALSE);
}

HRESULT WebViewHost::scriptAdded(std::uint64_t generation, HRESULT result) {
    if (generation != generation_ || stage_ != Stage::starting || !webview_) return S_OK;
    if (FAILED(result)) {
        giveUp(sprintf("WebView2 %s could not add a script: %s", version_, errorText(result)));
        return S_OK;
    }
    if (--scripts_pending_ > 0) return S_OK;
    navigateToPage();
    return S_OK;
}

void WebViewHost::navigateToPage() {
    awaiting_page_ = true;
    page_navigation_.reset();
    HRESULT navigated = webview_->NavigateToString(widen(kPage).c_str());
    if (FAILED(navigated)) giveUp(sprintf("WebView2 %s could not show the page: %s", version_, errorText(navigated)));
}

// Only the fixed page itself may load: the view never leaves it. Its own
// navigation is the first to start after NavigateToString; every other one
// (a link or file dropped on the window, a script's) is cancelled.
HRESULT WebViewHost::navigationStarting(std::uint64_t generation, wv::ICoreWebView2NavigationStartingEventArgs* args) {
    if (generation != generation_) return S_OK;
    CoTaskText uri;
    args->get_Uri(uri.put());
    std::string text = uri.utf8();
    // NavigateToString's document is about:blank (some runtimes report a
    // data: address).
    bool page = awaiting_page_ && !page_navigation_ && (text.starts_with("about:blank") || text.starts_with("data:"));
    UINT64 id = 0;
    if (page && SUCCEEDED(args->get_NavigationId(&id))) {
        page_navigation_ = id;
        return S_OK;
    }
    args->put_Cancel(TRUE);
    logf("window: refused a navigation to %s", text.substr(0, 200));
    return S_OK;
}

// A cancelled navigation completes too, as a failure; only the page's own
// navigation, known by its id, decides whether the page has loaded.
HRESULT WebViewHost::navigationCompleted(std::uint64_t generation,
                                         wv::ICoreWebView2NavigationCompletedEventArgs* args) {
    if (generation != generation_ || stage_ == Stage::given_up) return S_OK;
    UINT64 id = 0;
    if (FAILED(args->get_NavigationId(&id))) return S_OK;
    BOOL success = FALSE;
    args->get_IsSuccess(&success);
    if (!page_navigation_ || id != *page_navigation_) {
        otherNavigationCompleted(success != FALSE);
        return S_OK;
    }
    page_navigation_.reset();
    if (!success) {
        int status = 0;
        args->get_WebErrorStatus(&status);
        if (status == wv::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
            // Replaced by a navigation of the runtime's own (its error page
            // after a renderer crash), which the host cannot refuse: the
            // page is loaded once more.
            post(Step::reload);
            return S_OK;
        }
        awaiting_page_ = false;
        giveUp(sprintf("WebView2 %s could not load the page (web error status %d)", version_, status));
        return S_OK;
    }
    awaiting_page_ = false;
    pageShown();
    return S_OK;
}

// The host cancels every navigation but the page's own as it starts; one
// that still loads is the runtime's own, its error page after a renderer
// crash. Whether it completes before the page's reload or after, the view
// no longer shows the page, so the page is loaded again. The page's reload
// replaces a runtime navigation still under way, which then completes as
// cancelled and changes nothing.
void WebViewHost::otherNavigationCompleted(bool success) {
    if (!success || !webview_) return;
    if (!awaiting_page_) logf("window: the view left the page; loading the page again");
    transport_.pageGone();
    post(Step::reload);
}

void WebViewHost::pageShown() {
    if (stage_ == Stage::starting) {
        KillTimer(window_, kStartTimer);
        if (recoveries_ == 0) logf("window: WebView2 runtime %s (%s)", version_, engine_->description);
    }
    if (recoveries_ > 0) logf("window: the page is shown again");
    stage_ = Stage::showing;
    transport_.pageLoaded();
    // The window took the focus when it was shown, before there was a view
    // to hand it to.
    if (GetForegroundWindow() == window_) focus();
}

HRESULT WebViewHost::processFailed(std::uint64_t generation, wv::ICoreWebView2ProcessFailedEventArgs* args) {
    if (generation != generation_ || stage_ == Stage::given_up) return S_OK;
    wv::COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    switch (kind) {
        case wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            // The runtime shows its error page in a new renderer; the page's
            // state and its calls in flight are gone.
            logf("window: the page's process ended; loading the page again");
            endHang();
            transport_.pageGone();
            if (countRecovery()) post(Step::reload);
            break;
        case wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The runtime has closed the view; a new one needs a new environment.
            logf("window: WebView2's browser process ended; starting it again");
            transport_.pageGone();
            if (countRecovery()) post(Step::recreate);
            break;
        case wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            pageUnresponsive();
            break;
        default:
            // Other processes are the runtime's to restart.
            logf("window: a WebView2 process failed (kind %d)", static_cast<int>(kind));
            break;
    }
    return S_OK;
}

// The runtime reports a hanging page every few seconds for as long as it
// hangs. The first report starts the wait and the log says so once; the
// first report after the wait makes the view anew, as Microsoft's sample
// does. A quiet spell of twice the wait (longer than the runtime's interval
// between reports) means the page responds again.
void WebViewHost::pageUnresponsive() {
    ULONGLONG now = GetTickCount64();
    auto wait = static_cast<ULONGLONG>(settings_.recovery.unresponsive_wait.count());
    if (!hang_since_) {
        hang_since_ = now;
        logf("window: the page does not respond; its view is made again if it still hangs after %llu ms", wait);
    } else if (now - *hang_since_ >= wait) {
        logf("window: the page did not respond for %llu ms; making its view again", now - *hang_since_);
        endHang();
        transport_.pageGone();
        if (countRecovery()) post(Step::recreate);
        return;
    }
    SetTimer(window_, kHangTimer, static_cast<UINT>(2 * wait), nullptr);
}

void WebViewHost::endHang() {
    hang_since_.reset();
    KillTimer(window_, kHangTimer);
}

// Recoveries long ago do not count: a crash now and then is recovered every
// time, only a view that keeps failing sends the launcher to the browser.
bool WebViewHost::countRecovery() {
    ++recoveries_;
    ULONGLONG now = GetTickCount64();
    auto window = static_cast<ULONGLONG>(settings_.recovery.crash_window.count());
    while (!failures_.empty() && now - failures_.front() >= window) failures_.pop_front();
    failures_.push_back(now);
    if (failures_.size() <= kRecoveries) return true;
    giveUp(sprintf("WebView2's processes ended %zu times within %g seconds", failures_.size(), window / 1000.0));
    return false;
}

HRESULT WebViewHost::webMessage(std::uint64_t generation, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (generation != generation_) return S_OK;
    CoTaskText text;
    if (FAILED(args->TryGetWebMessageAsString(text.put()))) {
        logf("shell: dropped a message from the page that is not text");
        return S_OK;
    }
    runtime_.receive(text.utf8());
    return S_OK;
}

void WebViewHost::step(WPARAM step, LPARAM generation) {
    if (static_cast<std::uint64_t>(generation) != generation_) return;
    switch (step) {
        case Step::reload:
            if (stage_ != Stage::given_up && webview_) navigateToPage();
            break;
        case Step::recreate:
            if (stage_ == Stage::given_up) break;
            endHang();
            closeView();
            stage_ = Stage::starting;
            attempts_ = 0;
            SetTimer(window_, kStartTimer, kStartLimitMs, nullptr);
            createEnvironment();
            break;
        case Step::give_up:
            closeView();
            give_up_(reason_);
            break;
        default:
            break;
    }
}

void WebViewHost::post(Step step) { PostMessageW(window_, kHostMessage, step, static_cast<LPARAM>(generation_)); }

void WebViewHost::timer(UINT_PTR id) {
    KillTimer(window_, id);
    if (id == kHangTimer) {
        if (hang_since_ && stage_ != Stage::given_up) logf("window: the page responds again");
        hang_since_.reset();
        return;
    }
    if (stage_ != Stage::starting) return;
    if (id == kStartTimer) {
        giveUp(sprintf("%s did not show the page within %u seconds", engine_->description, kStartLimitMs / 1000));
    } else if (id == kRetryTimer) {
        createEnvironment();
    }
}

// The launcher goes on in the browser from the window loop. Later WebView2
// callbacks find the stage changed and do nothing.
void WebViewHost::giveUp(std::string reason) {
    if (stage_ == Stage::given_up) return;
    stage_ = Stage::given_up;
    KillTimer(window_, kStartTimer);
    KillTimer(window_, kRetryTimer);
    background_.restore();
    endHang();
    reason_ = std::move(reason);
    post(Step::give_up);
}

void WebViewHost::close() {
    closing_ = true;
    background_.restore();
    closeView();
}

// The controller leaves the host's state before it closes: Close may call
// back into the host, which then finds no view.
void WebViewHost::closeView() {
    ComPtr<wv::ICoreWebView2Controller> controller = std::exchange(controller_, {});
    webview_.reset();
    environment_.reset();
    if (controller) controller->Close();
}

// The value before the first set() is kept, so that a second set() (the next
// attempt) still restores the user's own.
void WebViewHost::BackgroundVariable::set(const std::wstring& argb) {
    if (!set_) {
        saved_ = platform::windows::environmentValue(kBackgroundVariable);
        set_ = true;
    }
    SetEnvironmentVariableW(kBackgroundVariable, argb.c_str());
}

void WebViewHost::BackgroundVariable::restore() {
    if (!set_) return;
    set_ = false;
    SetEnvironmentVariableW(kBackgroundVariable, saved_ ? saved_->c_str() : nullptr);
}

void WebViewHost::focus() {
    if (controller_) controller_->MoveFocus(wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebViewHost::layout(bool minimized) {
    if (!controller_) return;
    controller_->put_IsVisible(minimized ? FALSE : TRUE);
    if (minimized) return;
    RECT client;
    GetClientRect(window_, &client);
    controller_->put_Bounds(client);
}

void WebViewHost::reportScale() {
    if (!controller_ || !rescale_) return;
    auto controller3 = controller_.query<wv::ICoreWebView2Controller3>();
    double scale = 0;
    if (controller3 && SUCCEEDED(controller3->get_RasterizationScale(&scale)) && scale > 0) rescale_(scale);
}

void WebViewHost::parentMoved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
}

void WebViewHost::flush() {
    transport_.deliver([this](const std::string& message) {
        if (webview_) webview_->PostWebMessageAsJson(widen(message).c_str());
        return true;
    });
}

}  // namespace zorvik::shell::win32
