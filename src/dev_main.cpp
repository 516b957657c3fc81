// The development executable: the launcher's back end and page, served to a
// browser on 127.0.0.1 instead of shown in a window. Prints the page's address
// (with its token) alone on the first line of standard output and serves until
// interrupted.
//
// Options (all optional):
//   --port N                    port to listen on (default: the system picks)
//   --dist-api-url URL          distribution service address
//   --launcher-download-url U   published launcher to self-update from (default: none)
//   --launch-wait-ms N          wait before checking the started application
//   --login-wait-ms N           browser sign-in time-out
//   --test-bindings             also bind Test.Emit(name, count), which emits
//                               `count` events `name` with data [1] .. [count]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "launcher/launcher.h"
#include "launcher/startup.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "shell/bind.h"
#include "shell/page_server.h"
#include "zorvik_ui_assets.h"

namespace {

[[noreturn]] void usage(std::string_view problem) {
    std::fprintf(stderr, "zorvik-launcher-dev: %.*s\n", static_cast<int>(problem.size()), problem.data());
    std::exit(2);
}

long number(std::string_view option, const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) usage(std::string(option) + " needs a non-negative number");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorvik;

    int port = 0;
    bool test_bindings = false;
    LauncherOptions options;
    std::shared_ptr<Dist> dist = getDuradodDist();
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(std::string(option) + " needs a value");
            return argv[++i];
        };
        if (option == "--port") {
            port = static_cast<int>(number(option, value()));
        } else if (option == "--dist-api-url") {
            dist->ApiUrl = value();
        } else if (option == "--launcher-download-url") {
            options.launcher_download_url = value();
        } else if (option == "--launch-wait-ms") {
            options.launch_wait = std::chrono::milliseconds(number(option, value()));
        } else if (option == "--login-wait-ms") {
            options.login_wait = std::chrono::milliseconds(number(option, value()));
        } else if (option == "--test-bindings") {
            test_bindings = true;
        } else {
            usage("unknown option " + std::string(option));
        }
    }

    if (Status opened = openLauncherLog(); !opened) {
        std::fprintf(stderr, "zorvik-launcher-dev: cannot open the log file: %s\n", opened.error().text().c_str());
        return 1;
    }
    http::globalInit();

    static std::atomic<shell::PageServer*> serving{nullptr};
    platform::onTerminationSignal([] {
        if (shell::PageServer* server = serving.load())
            server->stop();
        else
            platform::exitNow(0);
    });

    auto* launcher = new Launcher({dist}, options);
    auto* runtime = new shell::Runtime();
    launcher->bind(*runtime);
    if (test_bindings) {
        runtime->bind("Test.Emit",
                      shell::makeBinding<std::string, int>("Test.Emit", [runtime](std::string name, int count) {
                          for (int i = 1; i <= count; ++i) runtime->emit(name, shell::Json::array({i}));
                      }));
    }
    auto* server = new shell::PageServer(*runtime, ui::style(), ui::script());
    Result<std::string> address = server->listen(port);
    if (!address) {
        std::fprintf(stderr, "zorvik-launcher-dev: %s\n", address.error().text().c_str());
        return 1;
    }
    std::fprintf(stdout, "%s\n", address->c_str());
    std::fflush(stdout);
    serving.store(server);

    if (!options.launcher_download_url.empty()) launcher->DoLauncherUpdate();
    (void)launcher->ShellInit(runtime);
    server->run();
    launcher->ShellShutdown();
    launcher->waitForTasks();
    platform::exitNow(0);
}
