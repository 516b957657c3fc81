#include "shell/win32/browser_fallback.h"

#include <algorithm>

#include "core/log.h"
#include "platform/platform.h"
#include "shell/win32/win32_text.h"

namespace zorvik::shell::win32 {
namespace {

// The address without its token: the token is a secret and stays out of the log.
std::string publicAddress(const std::string& address) { return address.substr(0, address.find('?')); }

}  // namespace

BrowserFallback::BrowserFallback(HWND window, const WindowSettings& settings, Runtime& runtime,
                                 WindowTransport& transport)
    : window_(window), settings_(settings), runtime_(runtime), transport_(transport) {}

BrowserFallback::~BrowserFallback() {
    stop();
    if (font_ != nullptr) DeleteObject(font_);
}

void BrowserFallback::start(const std::string& reason) {
    server_ = std::make_unique<PageServer>(runtime_, settings_.style, settings_.script);
    transport_.forwardTo(server_.get());
    Result<std::string> address = server_->listen();
    // The server attached itself to the runtime; the window stays the
    // runtime's transport so that Runtime::quit closes the window too.
    runtime_.attach(&transport_);
    if (!address) {
        logf("window: no WebView2 (%s), and the page can't be served either: %s", reason, address.error());
        showText(sprintf("The launcher cannot show its page: %s", address.error()), "");
        return;
    }
    std::string shown = publicAddress(*address);
    logf("window: no WebView2 (%s); continuing in the browser at %s", reason, shown);
    server_thread_ = std::thread([this] { server_->run(); });

    Status opened = settings_.open_browser ? settings_.open_browser(*address) : platform::openBrowser(*address);
    if (!opened) {
        std::string text = opened.error().text();
        // The opener's error may repeat the address; its token stays out of the log.
        for (std::size_t at; (at = text.find(*address)) != std::string::npos;) text.replace(at, address->size(), shown);
        logf("window: cannot open the browser: %s", text);
    }
    showText("The launcher continues in your web browser. If none opened, copy this address into one:", *address);
}

void BrowserFallback::stop() {
    if (!server_) return;
    server_->stop();
    if (server_thread_.joinable()) server_thread_.join();
}

bool BrowserFallback::focus() {
    if (address_edit_ == nullptr) return false;
    SetFocus(address_edit_);
    return true;
}

// One line of text and, when given, the address in a read-only field from
// which it can be copied.
void BrowserFallback::showText(const std::string& line, const std::string& address) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    std::wstring text = widen(line);
    message_label_ = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 0, 0, window_,
                                     nullptr, instance, nullptr);
    if (!address.empty()) {
        std::wstring wide = widen(address);
        address_edit_ = CreateWindowExW(0, L"EDIT", wide.c_str(),
                                        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_READONLY | ES_AUTOHSCROLL, 0,
                                        0, 0, 0, window_, nullptr, instance, nullptr);
    }
    updateFont();
    layout(false);
    if (address_edit_ != nullptr) {
        SendMessageW(address_edit_, EM_SETSEL, 0, -1);
        SetFocus(address_edit_);
    }
}

// The system's message font at the window's scale.
void BrowserFallback::updateFont() {
    if (message_label_ == nullptr) return;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, GetDpiForWindow(window_)))
        return;
    HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
    if (font == nullptr) return;
    for (HWND control : {message_label_, address_edit_})
        if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
}

void BrowserFallback::layout(bool minimized) {
    if (message_label_ == nullptr || minimized) return;
    RECT client;
    GetClientRect(window_, &client);
    int scale = static_cast<int>(GetDpiForWindow(window_));
    int margin = MulDiv(24, scale, 96);
    int line = MulDiv(22, scale, 96);
    int width = std::max(0, static_cast<int>(client.right) - 2 * margin);
    MoveWindow(message_label_, margin, margin, width, 2 * line, TRUE);
    if (address_edit_ != nullptr) MoveWindow(address_edit_, margin, margin + 2 * line + line / 2, width, line, TRUE);
}

}  // namespace zorvik::shell::win32
