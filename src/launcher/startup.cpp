#include "launcher/startup.h"

#include "core/log.h"
#include "platform/platform.h"

namespace zorvik {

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
    return log::open(path);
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
