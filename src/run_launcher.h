#pragma once

// The launcher's start-up and its window's life, from opening the log to the
// process's end: what the shipped executable's main() runs, and what the
// start-up benchmark and the native tests' launcher builds run with their
// hooks.

#include <functional>

#include "launcher/launcher.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace zorvik {

// What a build other than the shipped one adds to the start-up; the shipped
// launcher passes none.
struct StartupHooks {
    // Changes the Launcher's options before the Launcher is made (a test
    // build that updates itself from loopback).
    std::function<void(LauncherOptions&)> options;
    // Called once the runtime and the Launcher exist and are bound, before
    // the window opens (the start-up benchmark's probe).
    std::function<void(shell::Runtime&, Launcher&, shell::WindowSettings&)> before_window;
};

// Opens the log, claims the single instance, builds the Launcher, starts the
// self-update and runs the window until it closes; then ends the process.
// Returns 1 only when the log can't be opened (the user is told why first).
// An exception that nothing caught is logged and ends the process with
// status 1 (endOnUnhandledException).
int runLauncher(const StartupHooks& hooks);

}  // namespace zorvik
