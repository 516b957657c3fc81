// The Windows window: a Win32 window holding a WebView2 control that shows the
// fixed page (webview_host.cpp). When no WebView2 runtime is installed, or it
// fails to show the page in time, the launcher does not fail: the same page
// is served on the loopback transport and opened in the user's browser, and
// the window says so and shows the address (browser_fallback.cpp).

#include <windows.h>
// After windows.h, which it needs.
#include <dwmapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/win32/browser_fallback.h"
#include "shell/win32/color.h"
#include "shell/win32/com.h"
#include "shell/win32/webview_host.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/window_transport.h"
#include "shell/window.h"

namespace zorvik::shell {
namespace {

using win32::widen;

// The application icon in the executable's resources
// (data/windows/zorvik-connect-launcher.rc.in).
constexpr WORD kIconResource = 1;
constexpr wchar_t kWindowClass[] = L"ZorvikLauncherWindow";
// DWMWA_USE_IMMERSIVE_DARK_MODE, named in the system's headers only from the
// Windows 11 SDK on; Windows 10 builds before 20H1 refuse it.
constexpr DWORD kUseImmersiveDarkMode = 20;

// The settings' "#rrggbb" as a COLORREF; white when the text is not of that form.
COLORREF colorOf(const std::string& text) {
    win32::Rgb color = win32::parseColor(text);
    return RGB(color.red, color.green, color.blue);
}

bool isDark(COLORREF color) {
    unsigned luminance = (GetRValue(color) * 299 + GetGValue(color) * 587 + GetBValue(color) * 114) / 1000;
    return luminance < 128;
}

// Light text on a dark background, dark text on a light one.
COLORREF textColorFor(COLORREF background) {
    return isDark(background) ? RGB(0xf2, 0xf2, 0xf2) : RGB(0x13, 0x13, 0x13);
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

class Window {
public:
    Window(const WindowSettings& settings, Runtime& runtime)
        : settings_(settings),
          runtime_(runtime),
          background_(colorOf(settings.background)),
          brush_(CreateSolidBrush(background_)) {}

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    ~Window() {
        host_.reset();
        if (hwnd_ != nullptr) DestroyWindow(hwnd_);
        for (HICON icon : {big_icon_, small_icon_})
            if (icon != nullptr) DestroyIcon(icon);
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

        darkenTitleBar();
        placeCentered();
        setIcons(dpi());
        transport_ = std::make_unique<win32::WindowTransport>(hwnd_);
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
        host_ = std::make_unique<win32::WebViewHost>(
            hwnd_, settings_, runtime_, *transport_, [this](const std::string& reason) { continueInBrowser(reason); },
            [this](double scale) { fitToScale(scale); });
        host_->start(apartment);
    }

    // After the window loop: closes the view, stops the loopback server and
    // takes the runtime off the window.
    void finish() {
        if (host_) host_->close();
        runtime_.attach(nullptr);
        if (transport_) transport_->detach();
        if (fallback_) fallback_->stop();
    }

private:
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
            case win32::kFlushMessage:
                if (host_) host_->flush();
                return 0;
            case win32::kHostMessage:
                if (host_) host_->step(wparam, lparam);
                return 0;
            case win32::kPresentMessage:
                present();
                return 0;
            case WM_TIMER:
                if (host_ &&
                    (wparam == win32::kStartTimer || wparam == win32::kRetryTimer || wparam == win32::kHangTimer)) {
                    host_->timer(wparam);
                    return 0;
                }
                break;
            case WM_SIZE:
                layout(wparam == SIZE_MINIMIZED);
                return 0;
            case WM_MOVE:
                if (host_) host_->parentMoved();
                return 0;
            case WM_ACTIVATE:
                // Activation hands the keyboard to the page (or the address
                // field), not to the bare window; a minimised window keeps it
                // until it is restored.
                if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) {
                    focusContent();
                    return 0;
                }
                break;
            case WM_SETFOCUS:
                focusContent();
                return 0;
            case WM_DPICHANGED: {
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                // The icons for the new DPI, which the message carries.
                setIcons(LOWORD(wparam));
                if (fallback_) fallback_->updateFont();
                layout(false);
                // The runtime may have changed its scale before this
                // message (then the suggested size scaled the window twice)
                // or will after it (then it says so).
                if (host_) host_->reportScale();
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
                // From here on a later start is told that the window is gone.
                if (transport_) transport_->detach();
                if (host_) host_->close();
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

    // A dark title bar over a dark page. Systems without dark title bars
    // refuse the attribute; their bar stays as it is.
    void darkenTitleBar() {
        if (!isDark(background_)) return;
        BOOL dark = TRUE;
        (void)DwmSetWindowAttribute(hwnd_, kUseImmersiveDarkMode, &dark, sizeof(dark));
    }

    // The client area of settings.width x settings.height logical pixels (as
    // GTK counts them), scaled for the monitor, centred in its work area and
    // no larger than it.
    void placeCentered() {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
            RECT frame = frameSize(dpi() / 96.0);
            SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            return;
        }
        const RECT& area = monitor.rcWork;
        place(dpi() / 96.0, {(area.left + area.right) / 2, (area.top + area.bottom) / 2}, area);
    }

    // The client area of settings.width x settings.height CSS pixels at the
    // view's rasterization scale: the monitor's scale times the system's text
    // size, so that the page has the room it was made for whatever the text
    // size. Around the window's centre, within the work area of its monitor.
    void fitToScale(double scale) {
        if (IsIconic(hwnd_) || IsZoomed(hwnd_)) return;
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        RECT now;
        if (!GetWindowRect(hwnd_, &now) ||
            !GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &monitor))
            return;
        place(scale, {(now.left + now.right) / 2, (now.top + now.bottom) / 2}, monitor.rcWork);
    }

    // The window's frame, at the origin, for a client area of the settings'
    // size at `scale` window pixels per logical pixel.
    RECT frameSize(double scale) const {
        RECT frame{0, 0, static_cast<LONG>(std::lround(settings_.width * scale)),
                   static_cast<LONG>(std::lround(settings_.height * scale))};
        AdjustWindowRectExForDpi(&frame, style_, FALSE, 0, dpi());
        return frame;
    }

    // The window at `scale`, centred on `centre`, moved and shrunk as far as
    // needed to fit into `area`.
    void place(double scale, POINT centre, const RECT& area) {
        RECT frame = frameSize(scale);
        LONG width = std::min(frame.right - frame.left, area.right - area.left);
        LONG height = std::min(frame.bottom - frame.top, area.bottom - area.top);
        LONG left = std::clamp(centre.x - width / 2, area.left, area.right - width);
        LONG top = std::clamp(centre.y - height / 2, area.top, area.bottom - height);
        RECT now;
        if (GetWindowRect(hwnd_, &now) && now.left == left && now.top == top && now.right - now.left == width &&
            now.bottom - now.top == height)
            return;
        SetWindowPos(hwnd_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // Icons of the sizes the system uses at `window_dpi`; the previous ones
    // go once the window holds the new.
    void setIcons(UINT window_dpi) {
        replaceIcon(ICON_BIG, big_icon_, makeIcon(settings_.icons, GetSystemMetricsForDpi(SM_CXICON, window_dpi)));
        replaceIcon(ICON_SMALL, small_icon_,
                    makeIcon(settings_.icons, GetSystemMetricsForDpi(SM_CXSMICON, window_dpi)));
    }

    void replaceIcon(WPARAM kind, HICON& held, HICON made) {
        if (made == nullptr) return;
        SendMessageW(hwnd_, WM_SETICON, kind, reinterpret_cast<LPARAM>(made));
        if (held != nullptr) DestroyIcon(held);
        held = made;
    }

    void focusContent() {
        if (fallback_ && fallback_->focus()) return;
        if (host_) host_->focus();
    }

    void layout(bool minimized) {
        if (host_) host_->layout(minimized);
        if (fallback_) fallback_->layout(minimized);
    }

    // A later start of the launcher asked for this window: restored when
    // minimised, and in front. The system lets it come forward because the
    // later process allowed it before asking.
    void present() {
        if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        SetForegroundWindow(hwnd_);
    }

    void continueInBrowser(const std::string& reason) {
        if (fallback_) return;
        fallback_ = std::make_unique<win32::BrowserFallback>(hwnd_, settings_, runtime_, *transport_);
        fallback_->start(reason);
    }

    const WindowSettings& settings_;
    Runtime& runtime_;
    const COLORREF background_;
    const HBRUSH brush_;
    HWND hwnd_ = nullptr;
    DWORD style_ = 0;
    HICON big_icon_ = nullptr;
    HICON small_icon_ = nullptr;
    std::unique_ptr<win32::WindowTransport> transport_;
    std::unique_ptr<win32::WebViewHost> host_;
    std::unique_ptr<win32::BrowserFallback> fallback_;
};

}  // namespace

Status runWindow(const WindowSettings& settings, Runtime& runtime, const Hooks& hooks) {
    // The window outlives the apartment, so that nothing WebView2 still
    // holds can call into a window that is gone.
    Window window(settings, runtime);
    win32::ComApartment apartment;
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
