// Signing in and out: through the browser, with typed credentials, silently
// from the credentials file at start, and signing out.

#include "core/log.h"
#include "duradod/credentials_file.h"
#include "launcher/launcher.h"
#include "zorvik_login/api_client.h"
#include "zorvik_login/browser_login.h"

namespace zorvik {
namespace {

std::string trimTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The error's text for a log line; "none" for success.
std::string errorText(const Status& status) { return status ? "none" : status.error().text(); }

}  // namespace

void Launcher::keepAccount(std::shared_ptr<const Credentials> account) {
    credentials.store(account);
    // The sign-in stands even when the file can't be written; the managed
    // application then asks for an account itself.
    if (Status saved = SaveZorvikDuradodCredentials(*account); !saved) {
        logf("failed to save credentials: %s", saved.error());
    }
    if (runtime != nullptr) runtime->emit("loggedin");
}

Status Launcher::Login(std::string server) {
    std::string trimmed = trimTrailingSlashes(std::move(server));
    std::stop_token stop;
    {
        std::lock_guard lock(login_mutex_);
        login_stop_ = std::stop_source();
        stop = login_stop_.get_token();
    }
    // The page shows the address as soon as the opener has been tried, so
    // that a browser that never comes can be replaced by hand.
    BrowserOpener opener = options_.open_browser ? options_.open_browser : BrowserOpener(platform::openBrowser);
    auto open_and_tell = [this, &opener](const std::string& address) {
        Status opened = opener(address);
        setStore(signIn, shell::Json{{"address", address}, {"browserOpened", opened.has_value()}});
        return opened;
    };
    Result<Credentials> received = zorvik::Login(trimmed, options_.login_wait, open_and_tell, stop);
    setStore(signIn, shell::Json::object());
    if (!received) return std::unexpected(received.error());
    auto account = std::make_shared<const Credentials>(std::move(*received));
    Status checked = CheckCredentials(account.get());
    if (checked) keepAccount(account);
    logf("Login: err: %s\n", errorText(checked));
    return checked;
}

void Launcher::CancelLogin() {
    std::lock_guard lock(login_mutex_);
    login_stop_.request_stop();
}

Status Launcher::LoginWithCredentials(std::string server, std::string user, std::string key) {
    auto account = std::make_shared<const Credentials>(
        Credentials{.ApiKey = std::move(key), .ApiUser = std::move(user), .ServerUrl = std::move(server)});
    Status checked = CheckCredentials(account.get());
    if (checked) keepAccount(account);
    logf("LoginWithCredentials: err: %s\n", errorText(checked));
    return checked;
}

bool Launcher::SilentLogin() {
    credentials.store(nullptr);
    Result<ZorvikDuradodConfig> config = ReadZorvikDuradodConfig();
    if (!config) {
        // The reason never holds the key: the reader keeps file contents out of its errors.
        logf("silent login: the credentials file can't be used: %s", config.error());
        return false;
    }
    if (config->Accounts.empty()) {
        logf("silent login: the credentials file holds no account");
        return false;
    }

    auto account = std::make_shared<const Credentials>(config->Accounts.front());
    if (Status checked = CheckCredentials(account.get()); !checked) {
        logf("silent login failed with err: %s", checked.error());
        return false;
    }
    // A sign-in in the window while the check ran wins: the file's account is
    // installed only where none was installed meanwhile.
    std::shared_ptr<const Credentials> none;
    if (!credentials.compare_exchange_strong(none, account)) return false;
    if (runtime != nullptr) runtime->emit("loggedin");
    return true;
}

}  // namespace zorvik

namespace zorvik {

void Launcher::Logout() {
    credentials.store(nullptr);
    setState(LauncherState::login);
}

}  // namespace zorvik
