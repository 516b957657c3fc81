// The update loop: every managed application brought up to date with the
// signed-in account, progress reported through the two update stores, and
// the archive's download through a third.

#include "core/log.h"
#include "distribution/dist_update.h"
#include "launcher/download_meter.h"
#include "launcher/launcher.h"
#include "zorvik_login/api_client.h"

namespace zorvik {

Status Launcher::Update() { return update(credentials.load()); }

void Launcher::finishUpdates() {
    stop_.request_stop();
    std::unique_lock lock(update_mutex_, std::try_to_lock);
    if (lock.owns_lock()) return;
    logf("Window closed during an update; waiting until the installation is whole");
    lock.lock();
    logf("Update stopped; the installation is whole");
}

Status Launcher::update(const std::shared_ptr<const Credentials>& account) {
    if (account == nullptr) return fail("no credentials");
    // Two updates at once would unpack into the same installation, and
    // ApiUrl is rewritten here.
    std::lock_guard lock(update_mutex_);
    // Looked at under the lock: finishUpdates() asks for the stop before it
    // takes the lock, so an update that gets the lock after it never starts.
    if (stop_.stop_requested()) return fail(ErrorKind::cancelled, "the window has closed");

    http::Limits limits;
    limits.stop = stop_.get_token();
    Result<ServerInformation> information = GetServerInformation(account.get(), limits);
    if (information && !information->Config.ApiUrl.empty()) {
        for (const std::shared_ptr<Dist>& dist : distributions) dist->ApiUrl = information->Config.ApiUrl;
    }
    // Any other failure keeps the address the service already has.
    if (!information && information.error().kind() == ErrorKind::cancelled) {
        logf("%s", information.error());
        return std::unexpected(information.error());
    }

    for (const std::shared_ptr<Dist>& dist : distributions) {
        auto progress = [this](const std::string& message, int percent) {
            setStore(updateMessage, message);
            setStore(updateProgress, percent);
        };
        UpdateOptions options;
        options.limits.stop = stop_.get_token();
        // The download's reports come on this thread, as the percentages
        // do; the meter keeps the page's share of them to a few a second.
        DownloadMeter meter;
        options.download_progress = [this, &meter](const http::TransferProgress& counts) {
            std::optional<DownloadLine> line = meter.take(DownloadMeter::Clock::now(), counts);
            if (!line) return;
            setStore(updateDownload, line->downloading
                                         ? shell::Json{{"sizeKnown", line->size_known}, {"text", std::move(line->text)}}
                                         : shell::Json::object());
        };
        if (Result<bool> updated = DoDistUpdate(*dist, account->ApiUser, account->ApiKey, progress, options);
            !updated) {
            logf("%s", updated.error());
            return std::unexpected(updated.error());
        }
    }
    return {};
}

}  // namespace zorvik
