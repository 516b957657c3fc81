#include "launcher/launcher.h"

#include <thread>

#include "core/log.h"
#include "shell/bind.h"

namespace zorvik::platform {

// The page gets a started process as {"pid": N}.
void to_json(shell::Json& json, const Process& process) { json = shell::Json{{"pid", process.pid}}; }

}  // namespace zorvik::platform

namespace zorvik {

std::string_view to_string(LauncherState state) {
    switch (state) {
        case LauncherState::login:
            return "STATE_LOGIN";
        case LauncherState::login_failed:
            return "STATE_LOGIN_FAILED";
        case LauncherState::updating:
            return "STATE_UPDATING";
        case LauncherState::update_failed:
            return "STATE_UPDATE_FAILED";
        case LauncherState::launching:
            return "STATE_LAUNCHING";
        case LauncherState::launch_failed:
            return "STATE_LAUNCH_FAILED";
    }
    return "STATE_LOGIN";
}

Launcher::Launcher(std::vector<std::shared_ptr<Dist>> distributions_in, LauncherOptions options)
    : distributions(std::move(distributions_in)),
      credentials(options.account),
      options_(std::move(options)),
      executable_(options_.executable.empty() ? platform::executablePath()
                                              : Result<std::filesystem::path>(options_.executable)) {}

Status Launcher::ShellInit(shell::Runtime* runtime_in) {
    runtime = runtime_in;
    auto make = [this](const char* name, shell::Json initial) -> std::optional<Store> {
        auto created = runtime->createStore(name, std::move(initial));
        if (!created) {
            logf("%s", created.error());
            return std::nullopt;
        }
        return Store{name, *created};
    };
    updateProgress = make("launcherUpdateProgress", 0);
    updateMessage = make("launcherUpdateMessage", "");
    state = make("launcherState", std::string(to_string(LauncherState::login)));
    error = make("launcherError", "");
    signIn = make("launcherSignIn", shell::Json::object());
    updateDownload = make("launcherUpdateDownload", shell::Json::object());
    logf("Launcher initialized");

    if (state) {
        state->Sync->subscribe([](const shell::Json& value) {
            logf("State changed: %s", value.is_string() ? value.get<std::string>() : value.dump());
        });
    }
    if (options_.workflow == Workflow::automatic) {
        runtime->on("launched", [this](const shell::Json&) { Exit(); });
        // The answer goes nowhere: a silent sign-in that finds no usable
        // account leaves the sign-in form, and logs why.
        runtime->on("initialised", [this](const shell::Json&) { (void)SilentLogin(); });
        runtime->on("loggedin", [this](const shell::Json&) {
            logf("event: %s", "loggedin");
            if (Status status = Run(); !status) logf("Run failed: %s", status.error());
        });
    }
    runtime->emit("initialised");
    return {};
}

void Launcher::ShellShutdown() {}

shell::Json Launcher::GetState() {
    shell::Json answer = shell::Json::object();
    for (const std::optional<Store>* store :
         {&state, &updateProgress, &updateMessage, &error, &signIn, &updateDownload}) {
        if (*store) answer[(*store)->Name] = (*store)->Sync->get();
    }
    return answer;
}

void Launcher::setStore(const std::optional<Store>& store, shell::Json value) {
    if (!store) return;
    if (Status status = store->Sync->set(std::move(value)); !status) logf("%s", status.error());
}

void Launcher::setState(LauncherState value) { setStore(state, std::string(to_string(value))); }

void Launcher::Exit() {
    finishUpdates();
    wg.wait();
    platform::exitNow(0);
}

void Launcher::KillGui() {
    if (runtime != nullptr) runtime->quit();
    logv("KillGui");
}

Status Launcher::StartDuradod() { return {}; }

void Launcher::bind(shell::Runtime& target) {
    shell::bindMethod(target, "Launcher.GetState", *this, &Launcher::GetState);
    shell::bindMethod(target, "Launcher.Login", *this, &Launcher::Login);
    shell::bindMethod(target, "Launcher.CancelLogin", *this, &Launcher::CancelLogin);
    shell::bindMethod(target, "Launcher.LoginWithCredentials", *this, &Launcher::LoginWithCredentials);
    shell::bindMethod(target, "Launcher.Logout", *this, &Launcher::Logout);
    shell::bindMethod(target, "Launcher.SilentLogin", *this, &Launcher::SilentLogin);
    shell::bindMethod(target, "Launcher.Update", *this, &Launcher::Update);
    shell::bindMethod(target, "Launcher.DoLauncherUpdate", *this, &Launcher::DoLauncherUpdate);
    shell::bindMethod(target, "Launcher.Run", *this, &Launcher::Run);
    shell::bindMethod(target, "Launcher.RunDuradod", *this, &Launcher::RunDuradod);
    shell::bindMethod(target, "Launcher.Exit", *this, &Launcher::Exit);
    shell::bindMethod(target, "Launcher.KillGui", *this, &Launcher::KillGui);
    shell::bindMethod(target, "Launcher.StartDuradod", *this, &Launcher::StartDuradod);
}

}  // namespace zorvik
