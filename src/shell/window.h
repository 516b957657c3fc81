#pragma once

// The native window showing the fixed page: GTK 3 with a WebKitGTK view on
// Linux (gtk/window.cpp), a Win32 window with a WebView2 control on Windows
// (win32/window.cpp).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/runtime.h"

namespace zorvik::shell {

struct WindowSettings {
    int width = 800;
    int height = 600;
    std::string title;
    // "#rrggbb", fully opaque.
    std::string background = "#ffffff";
    bool resizable = true;
    bool inspector = false;
    // Added to the page after the bridge, in this order.
    std::string_view style;
    std::string_view script;
    // PNG images of the window icon, in any sizes.
    std::vector<std::string_view> icons;
    // Opens the page's address in the user's browser when the window can't
    // show the page itself (Windows without a usable WebView2 runtime).
    // Empty: the platform's opener. Tests set it to see the address.
    std::function<Status(const std::string& address)> open_browser;
    // How the Windows window brings its WebView2 view back; tests shorten
    // the times.
    struct Recovery {
        // A page whose renderer stops responding gets this long to respond
        // again before its view is made anew. A long script or a busy
        // machine recovers within seconds; the user faces a frozen window
        // meanwhile.
        std::chrono::milliseconds unresponsive_wait = std::chrono::seconds(10);
        // Ended processes are counted over this time: three recoveries
        // within it mean that the view does not hold, and the launcher
        // continues in the browser. A page that crashes again at once does
        // so within seconds of each reload, so ten minutes catches a loop
        // even on a slow machine, while crashes hours or days apart, which
        // recover, never add up.
        std::chrono::milliseconds crash_window = std::chrono::minutes(10);
    } recovery;
};

struct Hooks {
    // Called on the main thread before the window loop.
    std::function<void(Runtime&)> start;
    // Called on the main thread after the window loop.
    std::function<void()> end;
};

// The page every window shows: its body holds one empty element with id "app".
inline constexpr std::string_view kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><div id=\"app\"></div></body></html>";

// The page-side bridge (bridge.js).
std::string_view bridgeScript();

// Creates the window on the calling thread (the main thread), calls the start
// hook, runs the window loop until the window closes (by the user or by
// Runtime::quit), then calls the end hook. Fails when no display can be
// opened or no window created.
Status runWindow(const WindowSettings& settings, Runtime& runtime, const Hooks& hooks);

}  // namespace zorvik::shell
