// The launch workflow: check the account, update, start the managed
// application, and end the launcher once the application runs.

#include <fstream>
#include <iterator>
#include <thread>

#include "core/log.h"
#include "launcher/launcher.h"
#include "launcher/startup.h"
#include "zorvik_login/api_client.h"

namespace zorvik {
namespace {

constexpr const char* kLaunchFailed = "Failed to run zorvik connect!";

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Status Launcher::Run() {
    Status status = [this]() -> Status {
        // One workflow at a time: two would update the same installation.
        std::unique_lock lock(run_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return fail("launch already in progress");
        return run();
    }();
    if (!status) logf("Launcher run failed with: %s", status.error());
    return status;
}

Status Launcher::failWith(const std::optional<Store>& next_state, std::string state_value, std::string error_text,
                          Error returned) {
    setStore(next_state, std::move(state_value));
    setStore(error, std::move(error_text));
    return std::unexpected(std::move(returned));
}

Status Launcher::run() {
    logf("Checking credentials..");
    std::shared_ptr<const Credentials> account = credentials.load();
    if (Status checked = CheckCredentials(account.get()); !checked) {
        return failWith(state, "STATE_LOGIN_FAILED", zorvik::sprintf("Credentials is invalid! %s", checked.error()),
                        Error(zorvik::sprintf("invalid credentials: %s", checked.error())));
    }

    setStore(state, "STATE_UPDATING");
    logf("Updating connect..");
    if (Status updated = update(account); !updated) {
        return failWith(state, "STATE_UPDATE_FAILED", zorvik::sprintf("Failed to update connect! %s", updated.error()),
                        Error(zorvik::sprintf("update failed: %s", updated.error())));
    }

    setStore(state, "STATE_LAUNCHING");
    logf("Launching connect..");
    std::optional<platform::Process> process = RunDuradod();

    logf("Waiting for connect..");
    std::this_thread::sleep_for(options_.launch_wait);
    logf("Checking connect process..");
    if (process && !platform::hasEnded(*process)) {
        if (runtime != nullptr) runtime->emit("launched");
        return {};
    }

    std::string failure = kLaunchFailed;
    if (process) {
        std::string output = readAll(applicationOutputPath());
        if (!output.empty()) failure = zorvik::sprintf("%s\n%s", kLaunchFailed, output);
    }
    return failWith(state, "STATE_LAUNCH_FAILED", failure, Error(failure));
}

std::filesystem::path Launcher::applicationOutputPath() const {
    if (!options_.application_output.empty()) return options_.application_output;
    return GetLauncherLogFilePath().parent_path() / "zorvik_duradod_output.log";
}

std::optional<platform::Process> Launcher::RunDuradod() {
    std::optional<std::filesystem::path> program =
        platform::findExecutable(platform::userDataDir("zorvik_duradod_package"), "zorvik_duradod");
    if (!program) return std::nullopt;
    // The application outlives the launcher: it gets a session of its own and
    // writes its output to a file, never to a pipe that would close with us.
    std::error_code ignored;
    std::filesystem::create_directories(applicationOutputPath().parent_path(), ignored);
    Result<platform::Process> started = platform::spawn(*program, {}, platform::Detach::yes, applicationOutputPath());
    if (!started) {
        logf("%s", started.error());
        return std::nullopt;
    }
    return *started;
}

}  // namespace zorvik
