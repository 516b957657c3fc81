// The launch workflow: check the account, update, start the managed
// application, and end the launcher once the application runs.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "launcher/launcher.h"
#include "launcher/startup.h"
#include "platform/system_text.h"
#include "zorvik_login/api_client.h"

namespace zorvik {
namespace {

constexpr const char* kLaunchFailed = "Failed to run zorvik connect!";

// How much of the application's output the failure text keeps: its end,
// where the reason for stopping usually is.
constexpr std::size_t kOutputTail = 4096;

// The last `count` bytes of the file; "" when it can't be read.
std::string readTail(const std::filesystem::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(static_cast<std::streamoff>(size > count ? size - count : 0));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last kOutputTail bytes of `text`, starting on a whole UTF-8 character.
std::string lastPart(std::string text) {
    if (text.size() <= kOutputTail) return text;
    std::size_t start = text.size() - kOutputTail;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

// The end of the application's output with the account's key replaced
// wherever it appears, also escaped as JSON or percent-encoded (a program
// that prints its settings shows the key so): the text goes to the page and
// the log. The read reaches the key's longest form further back than what is
// kept, and that margin, where the end of a key cut by the read may sit, is
// dropped after the replacement (which only ever shortens what follows it).
std::string outputForFailure(const std::filesystem::path& path, const std::string& api_key) {
    const std::size_t margin = longestFormOf(api_key);
    const std::size_t window = kOutputTail + margin;
    std::string text = readTail(path, window);
    const bool cut = text.size() == window;
    text = redact(text, api_key);
    if (cut) text.erase(0, std::min(margin, text.size()));
    // The application writes in its own encoding (a code page on Windows);
    // the page and the log take UTF-8. A character cut by the read at the
    // start is dropped rather than shown as a replacement.
    text = platform::utf8FromSystemText(text);
    for (int dropped = 0; cut && dropped < 3 && text.starts_with("\xEF\xBF\xBD"); ++dropped) text.erase(0, 3);
    return lastPart(std::move(text));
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

Status Launcher::failWith(LauncherState next_state, std::string error_text, Error returned) {
    setState(next_state);
    setStore(error, std::move(error_text));
    return std::unexpected(std::move(returned));
}

Status Launcher::run() {
    logf("Checking credentials..");
    std::shared_ptr<const Credentials> account = credentials.load();
    if (Status checked = CheckCredentials(account.get()); !checked) {
        return failWith(LauncherState::login_failed, zorvik::sprintf("Credentials is invalid! %s", checked.error()),
                        Error(checked.error().kind(), zorvik::sprintf("invalid credentials: %s", checked.error())));
    }

    setState(LauncherState::updating);
    logf("Updating connect..");
    if (Status updated = update(account); !updated) {
        return failWith(LauncherState::update_failed, zorvik::sprintf("Failed to update connect! %s", updated.error()),
                        Error(updated.error().kind(), zorvik::sprintf("update failed: %s", updated.error())));
    }

    // A window closed during the update starts nothing.
    if (stop_.stop_requested()) return fail(ErrorKind::cancelled, "the window has closed");
    setState(LauncherState::launching);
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
        std::string output = outputForFailure(applicationOutputPath(), account->ApiKey);
        if (!output.empty()) failure = zorvik::sprintf("%s\n%s", kLaunchFailed, output);
    }
    return failWith(LauncherState::launch_failed, failure, Error(failure));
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
