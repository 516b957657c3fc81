#include "launcher/startup.h"

#include <exception>

#include "core/log.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace zorvik {
namespace {

// The text of the exception being handled, for the log.
std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

void endOnUnhandledExceptions() { std::set_terminate(endOnUnhandledException); }

void endOnUnhandledException() {
    std::string text = std::current_exception() ? currentExceptionText() : "std::terminate called";
    logf("unhandled exception: %s", text);
    platform::exitNow(1);
}

std::filesystem::path GetLauncherLogFilePath() {
    std::filesystem::path dir = platform::userDataDir("zorvik-connect");
    std::filesystem::path log_dir = dir.empty() ? std::filesystem::path("log") : dir / "log";
    return log_dir / "zorvik_duradod_launcher.log";
}

Status openLauncherLog() {
    std::filesystem::path path = GetLauncherLogFilePath();
    std::error_code ignored;
    // A failure here shows up when the file is opened.
    std::filesystem::create_directories(path.parent_path(), ignored);
    if (Status opened = platform::openLog(path); !opened) return opened;
    // The folder is its owner's alone, as the file is, so that no file in it
    // is open to another user whatever its own modes.
    return platform::applyPermissions(path.parent_path(), 0700);
}

shell::WindowSettings launcherWindowSettings(std::string_view style, std::string_view script) {
    shell::WindowSettings settings;
    settings.width = 840;
    settings.height = 500;
    settings.title = "Zorvik Duradod Launcher";
    settings.background = "#131313";
    settings.resizable = false;
    settings.inspector = false;
    settings.style = style;
    settings.script = script;
    return settings;
}

}  // namespace zorvik
