#include "run_launcher.h"

#include <atomic>
#include <cstdio>

#include "build_config.h"
#include "core/log.h"
#include "launcher/session_end.h"
#include "launcher/startup.h"
#include "net/http_client.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "zorvik_icons.h"
#include "zorvik_ui_assets.h"

namespace zorvik {
namespace {

int start(const StartupHooks& startup) {
    platform::useBinaryStandardOutput();
    if (Status opened = openLauncherLog(); !opened) {
        platform::showStartupFailure("cannot open the log file: " + opened.error().text());
        return 1;
    }
    http::globalInit();

    // SIGINT and SIGTERM close the window, also when they come before it
    // exists, so that start-up and a self-update are never cut off.
    static std::atomic<shell::Runtime*> window_runtime{nullptr};
    static std::atomic<bool> close_requested{false};
    platform::onTerminationSignal([] {
        close_requested.store(true);
        if (shell::Runtime* runtime = window_runtime.load()) runtime->quit();
    });

    // One launcher at a time: a second start brings the first one's window
    // to the front and ends, so that nothing is updated or started twice. A
    // window that is still to come counts as shown; one that is gone makes
    // the second start wait for this one to end and then carry on itself.
    static auto* instance = new Result<std::optional<platform::SingleInstance>>(
        platform::SingleInstance::claim("zorvik-connect-launcher", [] {
            shell::Runtime* runtime = window_runtime.load();
            return runtime == nullptr || runtime->present();
        }));
    if (!*instance) {
        logf("Could not make sure that no other launcher runs: %s", instance->error());
    } else if (!**instance) {
        logf("Another launcher is running; handed over to it");
        platform::exitNow(0);
    }

    LauncherOptions options;
    options.launcher_download_url = build::kLauncherDownloadUrl;
    options.launcher_public_key = build::kLauncherPublicKey;
    options.self_update = build::kSelfUpdate;
    options.launcher_version = build::kLauncherVersion;
    if (startup.options) startup.options(options);
    // Leaked on purpose: tasks may still use it while the process ends.
    auto* launcher = new Launcher({getDuradodDist()}, options);
    launcher->DoLauncherUpdate();
    // Signing out or shutting down ends the process soon after the system
    // says so: the work under way gets its bounded time first.
    platform::onSessionEnd([launcher] {
        finishBeforeSessionEnd(*launcher);
        platform::exitNow(0);
    });

    shell::WindowSettings settings = launcherWindowSettings(ui::style(), ui::script());
    settings.icons = {icons::icon16(), icons::icon32(),  icons::icon48(),
                      icons::icon64(), icons::icon128(), icons::icon256()};
    auto* runtime = new shell::Runtime();
    window_runtime.store(runtime);
    if (close_requested.load()) runtime->quit();
    launcher->bind(*runtime);
    if (startup.before_window) startup.before_window(*runtime, *launcher, settings);
    shell::Hooks hooks{
        .start = [launcher](shell::Runtime& shell_runtime) { (void)launcher->ShellInit(&shell_runtime); },
        .end = [launcher] { launcher->ShellShutdown(); },
    };
    if (Status ran = shell::runWindow(settings, *runtime, hooks); !ran) {
        std::fprintf(stdout, "error: %s\n", ran.error().text().c_str());
    }

    // Without a window this process must no longer take later starts over:
    // they would end at once, leaving the user nothing while it finishes. So
    // the claim goes first, and the self-update's download stops; an update
    // and a replacement of the executable under way then reach a safe point.
    if (*instance) instance->value().reset();
    launcher->stopLauncherUpdate();
    launcher->finishUpdates();
    launcher->waitForTasks();
    platform::exitNow(0);
}

}  // namespace

int runLauncher(const StartupHooks& hooks) {
    endOnUnhandledExceptions();
    try {
        return start(hooks);
    } catch (...) {
        endOnUnhandledException();
    }
}

}  // namespace zorvik
