#pragma once

// The launcher's one back-end object: its state lives in six stores shared
// with the page, and its public operations are bound to the page.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "duradod/credentials.h"
#include "duradod/descriptor.h"
#include "launcher/wait_group.h"
#include "platform/platform.h"
#include "shell/runtime.h"

namespace zorvik {

// A named store of the window shell.
struct Store {
    std::string Name;
    std::shared_ptr<shell::SyncStore> Sync;
};

// The values of the "launcherState" store.
enum class LauncherState { login, login_failed, updating, update_failed, launching, launch_failed };

// "STATE_LOGIN", "STATE_LOGIN_FAILED", ...: the texts the page knows.
std::string_view to_string(LauncherState state);

// Who moves the workflow on when the shell's events arrive.
enum class Workflow {
    // The shipped launcher: "initialised" tries a silent sign-in, "loggedin"
    // runs the launch workflow, "launched" ends the process.
    automatic,
    // Events only reach the page; the caller (a test) runs each step itself.
    driven_by_caller,
};

// The moments of a self-update at which a test may stop it the hard way, to
// show that a launcher stands at its name whatever moment a kill hits.
enum class SelfUpdateCheckpoint {
    // The new executable is on disk beside the old one, under its .new name.
    new_file_written,
    // Windows only: the running executable has moved aside, the new one not
    // yet in its place.
    between_renames,
    // The new executable holds the launcher's name.
    replaced,
};

// What a test may shorten or redirect; the shipped values are the defaults.
struct LauncherOptions {
    // How long the launch workflow waits before it looks at the started application.
    std::chrono::milliseconds launch_wait = std::chrono::seconds(4);
    // Where the started application's output goes; empty: beside the log file.
    std::filesystem::path application_output;
    // How long a browser sign-in waits for the browser to come back.
    std::chrono::milliseconds login_wait = std::chrono::seconds(180);
    // Opens the sign-in page; empty: the user's browser.
    std::function<Status(const std::string& url)> open_browser;
    // The published launcher executable and the key that signs it (empty:
    // the launcher never replaces itself).
    std::string launcher_download_url;
    std::string launcher_public_key;
    // Whether the launcher may replace itself at all; off in a build that a
    // package manager installs and updates (ZORVIK_SELF_UPDATE=OFF).
    bool self_update = true;
    // The running launcher's version; a published one replaces it only when
    // the version it carries is newer.
    std::string launcher_version;
    // The executable that a self-update replaces; empty: the running one.
    std::filesystem::path executable;
    // Called at each moment of the self-update above; tests only.
    std::function<void(SelfUpdateCheckpoint)> self_update_checkpoint;
    // Whether the shell's events move the workflow on.
    Workflow workflow = Workflow::automatic;
    // The account signed in from the start; none: a sign-in is needed.
    std::shared_ptr<const Credentials> account;
};

class Launcher {
public:
    Launcher(std::vector<std::shared_ptr<Dist>> distributions, LauncherOptions options = {});

    // Lifecycle hooks of the window shell; not bound.
    Status ShellInit(shell::Runtime* runtime);
    void ShellShutdown();

    // Bound operations.
    shell::Json GetState();
    Status Login(std::string server);
    // Ends a browser sign-in's wait at once: that Login fails with
    // LoginCancelledError() and nothing is saved. Without one waiting it
    // does nothing.
    void CancelLogin();
    Status LoginWithCredentials(std::string server, std::string user, std::string key);
    void Logout();
    bool SilentLogin();
    Status Update();
    void DoLauncherUpdate();
    Status Run();
    std::optional<platform::Process> RunDuradod();
    void Exit();
    void KillGui();
    Status StartDuradod();

    // Binds every operation above under "Launcher.<Operation>".
    void bind(shell::Runtime& runtime);

    // The self-update for one download address; not bound.
    Status doLauncherUpdate(const std::string& url);

    // The signed-in account; null when nobody is signed in.
    std::shared_ptr<const Credentials> account() const { return credentials.load(); }

    // Waits until the background tasks that must not be cut off (a
    // replacement of the executable) have ended.
    void waitForTasks() { wg.wait(); }

    // The window has closed: stops a download under way at once, and waits
    // until an update in progress has left the installation whole (never
    // between the swap's renames). Nothing is started afterwards.
    void finishUpdates();
    // The window has closed: stops the self-update's download (or its
    // signature's) at once, so that waitForTasks waits only for a
    // replacement of the executable already under way.
    void stopLauncherUpdate() { launcher_update_stop_.request_stop(); }

private:
    Status run();
    void setState(LauncherState value);
    std::filesystem::path applicationOutputPath() const;
    Status update(const std::shared_ptr<const Credentials>& account);
    void keepAccount(std::shared_ptr<const Credentials> account);
    void setStore(const std::optional<Store>& store, shell::Json value);
    Status failWith(LauncherState next_state, std::string error_text, Error returned);

    shell::Runtime* runtime = nullptr;
    std::optional<Store> updateProgress;
    std::optional<Store> updateMessage;
    std::optional<Store> error;
    std::optional<Store> state;
    // While a browser sign-in waits: {"address": the first address the
    // browser was sent to, "browserOpened": whether an opener started};
    // {} otherwise (a store keeps the type of its first value).
    std::optional<Store> signIn;
    // While the archive downloads: {"sizeKnown": whether the answer gave its
    // size, "text": its bytes received of the total, rate and time left};
    // {} otherwise.
    std::optional<Store> updateDownload;
    std::vector<std::shared_ptr<Dist>> distributions;
    std::atomic<std::shared_ptr<const Credentials>> credentials;
    WaitGroup wg;

    LauncherOptions options_;
    std::mutex run_mutex_;
    std::mutex update_mutex_;
    std::stop_source stop_;
    // Not stop_: Exit, after a launch, still lets the self-update finish.
    std::stop_source launcher_update_stop_;
    // The browser sign-in that CancelLogin stops; each Login takes a fresh one.
    std::mutex login_mutex_;
    std::stop_source login_stop_;
    // The running executable (or options.executable), looked up once.
    Result<std::filesystem::path> executable_;
};

}  // namespace zorvik
