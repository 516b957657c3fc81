#pragma once

// What start-up needs to know: where the log goes and how the window looks.

#include <filesystem>
#include <string_view>

#include "shell/window.h"

namespace zorvik {

// The user data folder of "zorvik-connect", then "log", then
// "zorvik_duradod_launcher.log"; relative to the working directory when the
// user data folder can't be determined.
std::filesystem::path GetLauncherLogFilePath();

// Creates the log folder (and its parents) and opens the process-wide log on
// the launcher's log file; on Linux the folder is then its owner's alone
// (0700). Fails with the reason when the file can't be opened or the folder
// can't be narrowed.
Status openLauncherLog();

// From now on, an exception that escapes a thread ends the process through
// endOnUnhandledException() instead of std::terminate's abort.
void endOnUnhandledExceptions();

// Logs the exception being handled ("unhandled exception: <its text>") and
// ends the process with status 1: an escaped exception is a fault of the
// program, never to pass silently.
[[noreturn]] void endOnUnhandledException();

// The launcher window: 840 x 500, fixed size, background "#131313", with the
// interface's style sheet and script.
shell::WindowSettings launcherWindowSettings(std::string_view style, std::string_view script);

}  // namespace zorvik
