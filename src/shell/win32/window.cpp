// The Windows window: a Win32 window holding a WebView2 control that shows the
// fixed page. When no WebView2 runtime is installed, or it fails to show the
// page in time, the launcher does not fail: the same page is served on the
// loopback transport and opened in the user's browser, and the window says so
// and shows the address.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "platform/platform.h"
#include "shell/bridge_js.h"
#include "shell/loopback.h"
#include "shell/win32/webview2.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_text.h"
#include "shell/window.h"

namespace zorvik::shell {
namespace {

namespace wv = webview2;
using win32::narrow;
using win32::widen;

// Posted to the window when messages for the page are waiting.
constexpr UINT kFlushMessage = WM_APP + 1;
// Posted to the window when WebView2 has been given up.
constexpr UINT kAbandonedMessage = WM_APP + 2;
constexpr UINT_PTR kStartTimer = 1;
// How long WebView2 may take to show the page before the launcher continues
// in the browser: a first start on a slow machine takes several seconds.
constexpr UINT kStartLimitMs = 20000;
// The application icon in the executable's resources
// (data/windows/zorvik-connect-launcher.rc.in).
constexpr WORD kIconResource = 1;
constexpr wchar_t kWindowClass[] = L"ZorvikLauncherWindow";

// An owned reference to a COM object.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller owns.
    static ComPtr adopt(T* pointer) {
        ComPtr owned;
        owned.pointer_ = pointer;
        return owned;
    }
    // Adds a reference of its own.
    static ComPtr share(T* pointer) {
        if (pointer != nullptr) pointer->AddRef();
        return adopt(pointer);
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // For out-parameters: releases the current object first.
    T** put() {
        reset();
        return &pointer_;
    }
    void reset() {
        if (T* pointer = std::exchange(pointer_, nullptr)) pointer->Release();
    }

    // The same object's interface U, or null when it has none.
    template <typename U>
    ComPtr<U> query() const {
        ComPtr<U> result;
        if (pointer_ != nullptr) pointer_->QueryInterface(U::iid, reinterpret_cast<void**>(result.put()));
        return result;
    }

private:
    T* pointer_ = nullptr;
};

// A COM object implementing one WebView2 handler interface (an Invoke with
// two parameters) by a function. WebView2 keeps its own references, so the
// object deletes itself when the last one goes.
template <typename Interface, typename First, typename Second>
class Handler final : public Interface {
public:
    using Function = std::function<HRESULT(First, Second)>;

    static ComPtr<Interface> make(Function function) {
        // Owned by its reference count from here on; Release deletes it.
        return ComPtr<Interface>::adopt(new Handler(std::move(function)));
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == Interface::iid) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }

    // Exceptions must not cross into the runtime's code.
    HRESULT STDMETHODCALLTYPE Invoke(First first, Second second) override {
        try {
            return function_(first, second);
        } catch (const std::exception& e) {
            logf("window: a WebView2 handler failed: %s", e.what());
        } catch (...) {
            logf("window: a WebView2 handler failed");
        }
        return E_FAIL;
    }

private:
    explicit Handler(Function function) : function_(std::move(function)) {}

    std::atomic<ULONG> count_{1};
    Function function_;
};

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

// A text that WebView2 allocated for the caller.
class CoTaskText {
public:
    CoTaskText() = default;
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;
    ~CoTaskText() { CoTaskMemFree(text_); }

    LPWSTR* put() { return &text_; }
    std::string utf8() const { return narrow(text_); }

private:
    LPWSTR text_ = nullptr;
};

// The main thread's COM apartment; WebView2 requires a single-threaded one.
class ComApartment {
public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

// Where the runtime's messages for the page go. Until the page has loaded
// they wait here; then they are delivered in order on the window's thread
// (post() may come from any thread and only asks the window to flush). When
// the launcher continues in the browser, they go to the loopback server.
class WindowTransport final : public Transport {
public:
    explicit WindowTransport(HWND window) : window_(window) {}

    void post(std::string message) override {
        std::lock_guard lock(mutex_);
        if (browser_ != nullptr) {
            browser_->post(std::move(message));
            return;
        }
        queue_.push_back(std::move(message));
        scheduleLocked();
    }

    void close() override {
        std::lock_guard lock(mutex_);
        close_requested_ = true;
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    }

    // Whether the window has been asked to close.
    bool closeRequested() {
        std::lock_guard lock(mutex_);
        return close_requested_;
    }

    // Window thread: the page can receive messages from now on.
    void pageLoaded() {
        std::lock_guard lock(mutex_);
        loaded_ = true;
        scheduleLocked();
    }

    // Window thread: the messages to deliver now.
    std::deque<std::string> takeBatch() {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        std::deque<std::string> batch;
        if (loaded_ && browser_ == nullptr) batch.swap(queue_);
        return batch;
    }

    // Window thread: from now on messages go to `server`, the waiting ones first.
    void forwardTo(LoopbackServer* server) {
        std::lock_guard lock(mutex_);
        for (std::string& message : queue_) server->post(std::move(message));
        queue_.clear();
        browser_ = server;
    }

    // Window thread: the window is gone; later messages are dropped.
    void detach() {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
        browser_ = nullptr;
        queue_.clear();
    }

private:
    void scheduleLocked() {
        if (scheduled_ || !loaded_ || window_ == nullptr) return;
        scheduled_ = PostMessageW(window_, kFlushMessage, 0, 0) != FALSE;
    }

    std::mutex mutex_;
    HWND window_;
    LoopbackServer* browser_ = nullptr;
    std::deque<std::string> queue_;
    bool loaded_ = false;
    bool scheduled_ = false;
    bool close_requested_ = false;
};

// "#rrggbb" as a COLORREF; white when the text is not of that form.
COLORREF parseColor(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return RGB(255, 255, 255);
    auto hex = [&](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + 2; ++i) {
            char c = text[i];
            unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                             : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                             : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                    : 0;
            value = value * 16 + digit;
        }
        return static_cast<BYTE>(value);
    };
    return RGB(hex(1), hex(3), hex(5));
}

// Light text on a dark background, dark text on a light one.
COLORREF textColorFor(COLORREF background) {
    unsigned luminance =
        (GetRValue(background) * 299 + GetGValue(background) * 587 + GetBValue(background) * 114) / 1000;
    return luminance < 128 ? RGB(0xf2, 0xf2, 0xf2) : RGB(0x13, 0x13, 0x13);
}

// The width of a PNG image, or 0 for bytes that are not one.
int pngWidth(std::string_view png) {
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    if (png.size() < 24 || png.substr(0, 8) != kSignature) return 0;
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])); };
    std::uint32_t width = byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
    return width > 4096 ? 0 : static_cast<int>(width);
}

// An icon of `size` pixels: from the smallest of the PNG images that is at
// least that large (else the largest), or from the executable's resources
// when there are no images.
HICON makeIcon(const std::vector<std::string_view>& pngs, int size) {
    std::string_view best;
    int best_width = 0;
    for (std::string_view png : pngs) {
        int width = pngWidth(png);
        if (width == 0) continue;
        bool better = best_width == 0 || (width >= size && (best_width < size || width < best_width)) ||
                      (width < size && best_width < size && width > best_width);
        if (better) {
            best = png;
            best_width = width;
        }
    }
    if (best_width == 0) {
        return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             size, size, LR_DEFAULTCOLOR));
    }
    // The function only reads the bytes; its parameter is not const for
    // historical reasons.
    auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(best.data()));
    return CreateIconFromResourceEx(bytes, static_cast<DWORD>(best.size()), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

// The scripts added to every document after the bridge: the style sheet as a
// <style> element in the head, then the interface, once the document has been
// parsed (where the Linux window adds them at the document's end). Only the
// top frame gets them, as on Linux.
std::string documentScript(std::string_view style, std::string_view script) {
    auto literal = [](std::string_view text) {
        return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    return "if(window===window.top){(function(){var css=" + literal(style) + ",js=" + literal(script) +
           ";function add(){var s=document.createElement('style');s.textContent=css;document.head.appendChild(s);"
           "var j=document.createElement('script');j.textContent=js;document.body.appendChild(j);}"
           "if(document.readyState==='loading'){document.addEventListener('DOMContentLoaded',add,{once:true});}"
           "else{add();}})();}";
}

std::string topFrameOnly(std::string_view script) { return "if(window===window.top){" + std::string(script) + "\n}"; }

// The address without its token: the token is a secret and stays out of the log.
std::string publicAddress(const std::string& address) { return address.substr(0, address.find('?')); }

class Window {
public:
    Window(const WindowSettings& settings, Runtime& runtime)
        : settings_(settings),
          runtime_(runtime),
          background_(parseColor(settings.background)),
          brush_(CreateSolidBrush(background_)) {}

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    ~Window() {
        if (hwnd_ != nullptr) DestroyWindow(hwnd_);
        for (HICON icon : {big_icon_, small_icon_})
            if (icon != nullptr) DestroyIcon(icon);
        if (font_ != nullptr) DeleteObject(font_);
        DeleteObject(brush_);
    }

    // Creates the window, still hidden, and attaches the runtime to it.
    Status create() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &Window::procedure;
        window_class.hInstance = instance;
        // IDC_ARROW, spelled for the wide function whether or not UNICODE is defined.
        window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        window_class.hIcon = static_cast<HICON>(
            LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        window_class.lpszClassName = kWindowClass;
        if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return failf("cannot register the window class: %s", win32::errorText(GetLastError()));

        style_ = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
        if (!settings_.resizable) style_ &= ~DWORD{WS_THICKFRAME | WS_MAXIMIZEBOX};
        std::wstring title = widen(settings_.title);
        hwnd_ = CreateWindowExW(0, kWindowClass, title.c_str(), style_, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, instance, this);
        if (hwnd_ == nullptr) return failf("cannot create the window: %s", win32::errorText(GetLastError()));

        placeCentered();
        setIcons();
        transport_ = std::make_unique<WindowTransport>(hwnd_);
        runtime_.attach(transport_.get());
        return {};
    }

    void show() {
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        UpdateWindow(hwnd_);
    }

    // Shows the page with WebView2, or continues in the browser when that
    // can't start. `apartment` is the main thread's COM initialisation.
    void start(HRESULT apartment) {
        // A Runtime::quit that came first closes the window before it shows anything.
        if (transport_->closeRequested()) return;
        if (FAILED(apartment)) {
            abandon(sprintf("COM cannot be initialised for WebView2: %s", win32::errorText(apartment)));
            return;
        }
        Result<wv::Engine> engine = wv::findEngine();
        if (!engine) {
            abandon(engine.error().text());
            return;
        }
        std::filesystem::path data = platform::userDataDir("zorvik-connect");
        if (data.empty()) {
            abandon("there is no user data folder for WebView2's data");
            return;
        }
        data /= L"webview2";
        std::error_code ignored;
        // WebView2 reports a folder it can't create when the environment fails.
        std::filesystem::create_directories(data, ignored);
        engine_ = engine->description;

        SetTimer(hwnd_, kStartTimer, kStartLimitMs, nullptr);
        auto handler = EnvironmentHandler::make([this](HRESULT result, wv::ICoreWebView2Environment* environment) {
            return environmentCreated(result, environment);
        });
        HRESULT started = engine->create(data, handler.get());
        if (FAILED(started)) abandon(sprintf("%s did not start: %s", engine_, win32::errorText(started)));
    }

    // After the window loop: closes the view, stops the loopback server and
    // takes the runtime off the window.
    void finish() {
        closeView();
        runtime_.attach(nullptr);
        if (transport_) transport_->detach();
        stopServer();
    }

private:
    enum class Stage { starting, webview, abandoned, browser };

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* window = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            // Messages come before CreateWindowExW returns the handle.
            window->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
        }
        auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
        return window->handle(hwnd, message, wparam, lparam);
    }

    LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case kFlushMessage:
                flush();
                return 0;
            case kAbandonedMessage:
                continueInBrowser(abandoned_because_);
                return 0;
            case WM_TIMER:
                if (wparam == kStartTimer) {
                    KillTimer(hwnd, kStartTimer);
                    if (stage_ == Stage::starting)
                        abandon(sprintf("%s did not show the page within %u seconds", engine_, kStartLimitMs / 1000));
                    return 0;
                }
                break;
            case WM_SIZE:
                layout(wparam == SIZE_MINIMIZED);
                return 0;
            case WM_MOVE:
                if (controller_) controller_->NotifyParentWindowPositionChanged();
                return 0;
            case WM_SETFOCUS:
                if (controller_) {
                    controller_->MoveFocus(wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                } else if (address_edit_ != nullptr) {
                    SetFocus(address_edit_);
                }
                return 0;
            case WM_DPICHANGED: {
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                updateFont();
                layout(false);
                return 0;
            }
            case WM_ERASEBKGND: {
                RECT client;
                GetClientRect(hwnd, &client);
                FillRect(reinterpret_cast<HDC>(wparam), &client, brush_);
                return 1;
            }
            case WM_CTLCOLORSTATIC: {
                auto dc = reinterpret_cast<HDC>(wparam);
                SetTextColor(dc, textColorFor(background_));
                SetBkColor(dc, background_);
                return reinterpret_cast<LRESULT>(brush_);
            }
            case WM_DESTROY:
                closeView();
                PostQuitMessage(0);
                return 0;
            case WM_NCDESTROY:
                hwnd_ = nullptr;
                break;
            default:
                break;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    UINT dpi() const { return GetDpiForWindow(hwnd_); }

    // The client area of settings.width x settings.height logical pixels (as
    // GTK counts them), scaled for the monitor, centred in its work area.
    void placeCentered() {
        UINT window_dpi = dpi();
        RECT frame{0, 0, MulDiv(settings_.width, static_cast<int>(window_dpi), 96),
                   MulDiv(settings_.height, static_cast<int>(window_dpi), 96)};
        AdjustWindowRectExForDpi(&frame, style_, FALSE, 0, window_dpi);
        int width = frame.right - frame.left;
        int height = frame.bottom - frame.top;
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        int x = CW_USEDEFAULT;
        int y = CW_USEDEFAULT;
        if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
            const RECT& area = monitor.rcWork;
            x = static_cast<int>(area.left) + std::max(0, static_cast<int>(area.right - area.left) - width) / 2;
            y = static_cast<int>(area.top) + std::max(0, static_cast<int>(area.bottom - area.top) - height) / 2;
        }
        SetWindowPos(hwnd_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    void setIcons() {
        UINT window_dpi = dpi();
        big_icon_ = makeIcon(settings_.icons, GetSystemMetricsForDpi(SM_CXICON, window_dpi));
        small_icon_ = makeIcon(settings_.icons, GetSystemMetricsForDpi(SM_CXSMICON, window_dpi));
        if (big_icon_ != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
        if (small_icon_ != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
    }

    // --- WebView2 ---

    HRESULT environmentCreated(HRESULT result, wv::ICoreWebView2Environment* environment) {
        if (stage_ != Stage::starting) return S_OK;
        if (FAILED(result) || environment == nullptr) {
            abandon(sprintf("%s could not create its environment: %s", engine_, win32::errorText(result)));
            return S_OK;
        }
        environment_ = ComPtr<wv::ICoreWebView2Environment>::share(environment);
        CoTaskText version;
        if (SUCCEEDED(environment->get_BrowserVersionString(version.put()))) version_ = version.utf8();
        auto handler = ControllerHandler::make([this](HRESULT created, wv::ICoreWebView2Controller* controller) {
            return controllerCreated(created, controller);
        });
        HRESULT started = environment->CreateCoreWebView2Controller(hwnd_, handler.get());
        if (FAILED(started))
            abandon(sprintf("WebView2 %s could not start its view: %s", version_, win32::errorText(started)));
        return S_OK;
    }

    HRESULT controllerCreated(HRESULT result, wv::ICoreWebView2Controller* controller) {
        if (stage_ != Stage::starting) {
            // Too late: the launcher went on in the browser meanwhile.
            if (controller != nullptr) controller->Close();
            return S_OK;
        }
        if (FAILED(result) || controller == nullptr) {
            abandon(sprintf("WebView2 %s could not create its view: %s", version_, win32::errorText(result)));
            return S_OK;
        }
        controller_ = ComPtr<wv::ICoreWebView2Controller>::share(controller);
        if (Status ready = setUpView(); !ready) abandon(ready.error().text());
        return S_OK;
    }

    // Settings, event handlers and the scripts, then the page once the
    // scripts are in place.
    Status setUpView() {
        if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_)
            return failf("WebView2 %s gave no view", version_);

        if (auto controller2 = controller_.query<wv::ICoreWebView2Controller2>()) {
            wv::COREWEBVIEW2_COLOR color{255, GetRValue(background_), GetGValue(background_), GetBValue(background_)};
            controller2->put_DefaultBackgroundColor(color);
        }

        ComPtr<wv::ICoreWebView2Settings> view_settings;
        if (FAILED(webview_->get_Settings(view_settings.put())) || !view_settings)
            return failf("WebView2 %s gave no settings", version_);
        view_settings->put_IsWebMessageEnabled(TRUE);
        view_settings->put_AreDefaultContextMenusEnabled(FALSE);
        view_settings->put_AreDevToolsEnabled(settings_.inspector ? TRUE : FALSE);
        view_settings->put_IsStatusBarEnabled(FALSE);
        view_settings->put_AreHostObjectsAllowed(FALSE);

        wv::EventRegistrationToken token{};
        HRESULT added = webview_->add_NavigationStarting(
            NavigationStartingHandler::make([this](wv::ICoreWebView2*,
                                                   wv::ICoreWebView2NavigationStartingEventArgs* args) {
                return navigationStarting(args);
            }).get(),
            &token);
        if (SUCCEEDED(added)) {
            added = webview_->add_NavigationCompleted(
                NavigationCompletedHandler::make([this](wv::ICoreWebView2*,
                                                        wv::ICoreWebView2NavigationCompletedEventArgs* args) {
                    return navigationCompleted(args);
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
                WebMessageHandler::make([this](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
                    return webMessage(args);
                }).get(),
                &token);
        }
        if (FAILED(added)) return failf("WebView2 %s refused an event handler: %s", version_, win32::errorText(added));

        // Fills the window and makes the view visible.
        layout(false);

        // Bound operations first, then the style sheet and the interface.
        scripts_pending_ = 2;
        for (const std::string& script :
             {topFrameOnly(bridgeScript()), documentScript(settings_.style, settings_.script)}) {
            HRESULT queued = webview_->AddScriptToExecuteOnDocumentCreated(
                widen(script).c_str(),
                ScriptAddedHandler::make([this](HRESULT result, LPCWSTR) { return scriptAdded(result); }).get());
            if (FAILED(queued)) return failf("WebView2 %s refused a script: %s", version_, win32::errorText(queued));
        }
        return {};
    }

    HRESULT scriptAdded(HRESULT result) {
        if (stage_ != Stage::starting || !webview_) return S_OK;
        if (FAILED(result)) {
            abandon(sprintf("WebView2 %s could not add a script: %s", version_, win32::errorText(result)));
            return S_OK;
        }
        if (--scripts_pending_ > 0) return S_OK;
        HRESULT navigated = webview_->NavigateToString(widen(kPage).c_str());
        if (FAILED(navigated))
            abandon(sprintf("WebView2 %s could not show the page: %s", version_, win32::errorText(navigated)));
        return S_OK;
    }

    // Only the fixed page itself may load: the view never leaves it.
    HRESULT navigationStarting(wv::ICoreWebView2NavigationStartingEventArgs* args) {
        CoTaskText uri;
        args->get_Uri(uri.put());
        std::string text = uri.utf8();
        // NavigateToString's document is about:blank (some runtimes report a
        // data: address); nothing may replace it once it has loaded.
        bool initial = !page_loaded_ && (text.starts_with("about:blank") || text.starts_with("data:"));
        if (!initial) {
            args->put_Cancel(TRUE);
            logf("window: refused a navigation to %s", text.substr(0, 200));
        }
        return S_OK;
    }

    HRESULT navigationCompleted(wv::ICoreWebView2NavigationCompletedEventArgs* args) {
        if (page_loaded_ || stage_ != Stage::starting) return S_OK;
        BOOL success = FALSE;
        args->get_IsSuccess(&success);
        if (!success) {
            int status = 0;
            args->get_WebErrorStatus(&status);
            abandon(sprintf("WebView2 %s could not load the page (web error status %d)", version_, status));
            return S_OK;
        }
        page_loaded_ = true;
        stage_ = Stage::webview;
        KillTimer(hwnd_, kStartTimer);
        logf("window: WebView2 runtime %s (%s)", version_, engine_);
        transport_->pageLoaded();
        return S_OK;
    }

    HRESULT webMessage(wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoTaskText text;
        if (FAILED(args->TryGetWebMessageAsString(text.put()))) {
            logf("shell: dropped a message from the page that is not text");
            return S_OK;
        }
        runtime_.receive(text.utf8());
        return S_OK;
    }

    void flush() {
        for (const std::string& message : transport_->takeBatch()) {
            if (webview_) webview_->PostWebMessageAsJson(widen(message).c_str());
        }
    }

    void closeView() {
        if (controller_) controller_->Close();
        webview_.reset();
        controller_.reset();
        environment_.reset();
    }

    // Gives WebView2 up. The launcher goes on in the browser from the window
    // loop, never inside a WebView2 callback, where closing the view that
    // called is not safe. Later WebView2 callbacks find the stage changed and
    // do nothing.
    void abandon(std::string reason) {
        if (stage_ != Stage::starting) return;
        stage_ = Stage::abandoned;
        KillTimer(hwnd_, kStartTimer);
        abandoned_because_ = std::move(reason);
        PostMessageW(hwnd_, kAbandonedMessage, 0, 0);
    }

    // --- The browser instead ---

    // Serves the page on loopback, opens it in the browser and says so in
    // the window. Messages the runtime posted meanwhile go to the page there.
    void continueInBrowser(const std::string& reason) {
        if (stage_ == Stage::browser) return;
        stage_ = Stage::browser;
        KillTimer(hwnd_, kStartTimer);
        closeView();

        server_ = std::make_unique<LoopbackServer>(runtime_, settings_.style, settings_.script);
        transport_->forwardTo(server_.get());
        Result<std::string> address = server_->listen();
        // The server attached itself to the runtime; the window stays the
        // runtime's transport so that Runtime::quit closes the window too.
        runtime_.attach(transport_.get());
        if (!address) {
            logf("window: no WebView2 (%s), and the page can't be served either: %s", reason, address.error());
            showText(sprintf("The launcher cannot show its page: %s", address.error()), "");
            return;
        }
        std::string shown = publicAddress(*address);
        logf("window: no WebView2 (%s); continuing in the browser at %s", reason, shown);
        server_thread_ = std::thread([this] {
            server_->run();
            server_done_ = true;
        });

        Status opened = settings_.open_browser ? settings_.open_browser(*address) : platform::openBrowser(*address);
        if (!opened) {
            std::string text = opened.error().text();
            // The opener's error may repeat the address; its token stays out of the log.
            for (std::size_t at; (at = text.find(*address)) != std::string::npos;)
                text.replace(at, address->size(), shown);
            logf("window: cannot open the browser: %s", text);
        }
        showText("The launcher continues in your web browser. If none opened, copy this address into one:", *address);
    }

    // One line of text and, when given, the address in a read-only field
    // from which it can be copied.
    void showText(const std::string& line, const std::string& address) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        std::wstring text = widen(line);
        message_label_ = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 0, 0, hwnd_,
                                         nullptr, instance, nullptr);
        if (!address.empty()) {
            std::wstring wide = widen(address);
            address_edit_ = CreateWindowExW(0, L"EDIT", wide.c_str(),
                                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_READONLY | ES_AUTOHSCROLL,
                                            0, 0, 0, 0, hwnd_, nullptr, instance, nullptr);
        }
        updateFont();
        layout(false);
        if (address_edit_ != nullptr) {
            SendMessageW(address_edit_, EM_SETSEL, 0, -1);
            SetFocus(address_edit_);
        }
    }

    // The system's message font at the window's scale.
    void updateFont() {
        if (message_label_ == nullptr) return;
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof(metrics);
        if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi())) return;
        HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
        if (font == nullptr) return;
        for (HWND control : {message_label_, address_edit_})
            if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        if (font_ != nullptr) DeleteObject(font_);
        font_ = font;
    }

    void layout(bool minimized) {
        if (controller_) {
            controller_->put_IsVisible(minimized ? FALSE : TRUE);
            if (minimized) return;
            RECT client;
            GetClientRect(hwnd_, &client);
            controller_->put_Bounds(client);
            return;
        }
        if (message_label_ == nullptr || minimized) return;
        RECT client;
        GetClientRect(hwnd_, &client);
        int scale = static_cast<int>(dpi());
        int margin = MulDiv(24, scale, 96);
        int line = MulDiv(22, scale, 96);
        int width = std::max(0, static_cast<int>(client.right) - 2 * margin);
        MoveWindow(message_label_, margin, margin, width, 2 * line, TRUE);
        if (address_edit_ != nullptr)
            MoveWindow(address_edit_, margin, margin + 2 * line + line / 2, width, line, TRUE);
    }

    // Stops the loopback server and waits for its thread. A stop that comes
    // before the server runs is lost, so it is repeated once the server has
    // had time to start.
    void stopServer() {
        if (!server_) return;
        server_->stop();
        if (server_thread_.joinable()) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!server_done_ && std::chrono::steady_clock::now() < deadline) Sleep(10);
            if (!server_done_) server_->stop();
            server_thread_.join();
        }
    }

    const WindowSettings& settings_;
    Runtime& runtime_;
    const COLORREF background_;
    const HBRUSH brush_;
    HWND hwnd_ = nullptr;
    DWORD style_ = 0;
    HICON big_icon_ = nullptr;
    HICON small_icon_ = nullptr;
    HFONT font_ = nullptr;
    std::unique_ptr<WindowTransport> transport_;
    Stage stage_ = Stage::starting;

    std::string engine_;
    std::string version_;
    std::string abandoned_because_;
    ComPtr<wv::ICoreWebView2Environment> environment_;
    ComPtr<wv::ICoreWebView2Controller> controller_;
    ComPtr<wv::ICoreWebView2> webview_;
    int scripts_pending_ = 0;
    bool page_loaded_ = false;

    std::unique_ptr<LoopbackServer> server_;
    std::thread server_thread_;
    std::atomic<bool> server_done_{false};
    HWND message_label_ = nullptr;
    HWND address_edit_ = nullptr;
};

}  // namespace

Status runWindow(const WindowSettings& settings, Runtime& runtime, const Hooks& hooks) {
    // The window outlives the apartment, so that nothing WebView2 still
    // holds can call into a window that is gone.
    Window window(settings, runtime);
    ComApartment apartment;
    if (Status created = window.create(); !created) {
        runtime.attach(nullptr);
        return created;
    }
    if (hooks.start) hooks.start(runtime);
    window.start(apartment.result());
    window.show();

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    window.finish();
    if (hooks.end) hooks.end();
    return {};
}

}  // namespace zorvik::shell
