// The end of the user's session on Windows. The system asks every top-level
// window (WM_QUERYENDSESSION), then tells it the session ends
// (WM_ENDSESSION) and ends the process once the window has answered; a
// console process hears the same through its control handler. A hidden
// window on a thread of its own hears it whatever the main window is doing.

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace zorvik::platform {
namespace {

constexpr const wchar_t* kWindowClass = L"ZorvikConnectLauncherSession";

// The handler, run once whichever way the end is told.
struct SessionEnd {
    std::function<void()> handler;
    std::once_flag once;

    void run() {
        std::call_once(once, [this] { handler(); });
    }
};
SessionEnd* session_end = nullptr;

LRESULT CALLBACK sessionWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            // The session may end: the work under way is finished when it
            // does, within the time the system gives.
            return TRUE;
        case WM_ENDSESSION:
            // FALSE: another program refused and the session goes on.
            if (wparam != FALSE) session_end->run();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

BOOL WINAPI onConsoleSessionEvent(DWORD event) {
    if (event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
    session_end->run();
    return TRUE;
}

void runSessionWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = sessionWindowProcedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassExW(&window_class) == 0) return;
    // A top-level window that is never shown: message-only windows receive
    // no session messages.
    HWND window =
        CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

void onSessionEnd(std::function<void()> handler) {
    // Leaked on purpose: the window's thread uses it until the process ends.
    session_end = new SessionEnd{std::move(handler), {}};
    SetConsoleCtrlHandler(onConsoleSessionEvent, TRUE);
    std::thread(runSessionWindow).detach();
}

}  // namespace zorvik::platform
