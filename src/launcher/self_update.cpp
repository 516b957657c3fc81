// The launcher's self-update: a background task that puts the published
// launcher executable in place of the running one when the two differ. The
// running process keeps its old image; the new file takes effect at the next
// start.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "launcher/launcher.h"
#include "launcher/signature.h"
#include "net/file_sink.h"
#include "net/md5.h"
#include "net/memory_sink.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The most a published signature file may hold: 64 bytes, or their base64
// with some white space around it.
constexpr std::size_t kMaxSignatureFile = 1024;
// Far above any launcher; a larger download is no launcher of ours.
constexpr std::size_t kMaxExecutable = 512u << 20;

// The launcher and its signature come over https only (plain http only from
// loopback, for tests), and stop when the window closes.
http::Limits launcherLimits(std::stop_token stop) {
    http::Limits limits;
    limits.https_only = true;
    limits.stop = std::move(stop);
    return limits;
}

// The task's downloads are named so, in the temporary folder.
constexpr std::string_view kDownloadPrefix = "zorvik_duradod_launcher_";
constexpr std::string_view kDownloadSuffix = ".exe";

// A new, empty file for the download, created exclusively under a random
// name; fails with the system's text.
Result<fs::path> makeDownloadFile() {
    Result<platform::File> file = platform::makeUniqueFile(platform::tempDir(), kDownloadPrefix, kDownloadSuffix);
    if (!file) return std::unexpected(file.error());
    return file->path();
}

// Removes the downloads that a launcher killed during its self-update left
// in the temporary folder, each logged. Another user's files there (a
// shared /tmp) are theirs: the system refuses, and they stay.
void removeLeftoverDownloads() {
    std::error_code error;
    for (fs::directory_iterator it(platform::tempDir(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = utf8FromPath(it->path().filename());
        if (!name.starts_with(kDownloadPrefix) || !name.ends_with(kDownloadSuffix)) continue;
        std::error_code removed;
        if (fs::remove(it->path(), removed)) logf("Removed a launcher download left behind: %s", it->path());
    }
}

// D/.N<suffix> for the executable D/N.
fs::path besideExecutable(const fs::path& executable, std::string_view suffix) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + string.
    fs::path name = ".";
    name += executable.filename();
    name += suffix;
    return executable.parent_path() / name;
}

// The body of a 200 answer to a GET of `url`, of at most kMaxSignatureFile
// bytes. Fails with "bad status: <code and reason>" (kind refused) for any
// other status, "answer larger than ... bytes" (kind bad_data) past the cap,
// and with the HTTP client's error.
Result<std::string> downloadSignature(const std::string& url, const http::Limits& limits) {
    http::Request request;
    request.url = url;
    request.limits = limits;
    http::MemorySink sink(kMaxSignatureFile, http::Overflow::fail);
    Result<http::ResponseHead> head = http::send(request, sink);
    if (!head) return std::unexpected(head.error());
    if (head->status != 200) return http::badStatus(*head);
    return std::move(sink.body());
}

// "1.2.3" as its numbers; nothing when it is not numbers with dots between
// them.
std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    for (std::string_view rest = text;;) {
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        if (ec != std::errc() || end == rest.data()) return std::nullopt;
        numbers.push_back(number);
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (rest.empty()) return numbers;
        if (rest.front() != '.') return std::nullopt;
        rest.remove_prefix(1);
    }
}

// Whether version `candidate` is newer than `running`, numbers missing at the
// end counting as 0 (so 1.0.1 and 1.0.1.0 are the same). A text that is no
// version is newer than nothing, and nothing is newer than it.
bool isNewer(std::string_view candidate, std::string_view running) {
    std::optional<std::vector<std::uint32_t>> a = versionNumbers(candidate);
    std::optional<std::vector<std::uint32_t>> b = versionNumbers(running);
    if (!a || !b) return false;
    const std::size_t length = std::max(a->size(), b->size());
    a->resize(length);
    b->resize(length);
    return *a > *b;
}

// Nothing that merely arrived with status 200 (an error page, a truncated
// file) may take the launcher's place: only what the key's holder signed,
// and only a build newer than the running one, so that last year's signed
// launcher, with its known faults, can't be served again.
Status verifyDownload(std::string_view content, const std::string& url, const LauncherOptions& options,
                      const http::Limits& limits) {
    if (Status image = platform::checkExecutableImage(content); !image)
        return failf(ErrorKind::bad_data, "downloaded launcher refused: %s", image.error());
    Result<std::string> signature = downloadSignature(url + ".sig", limits);
    if (!signature) return failf("failed to download the launcher signature: %s", signature.error());
    if (Status verified = verifyLauncherSignature(content, *signature, options.launcher_public_key); !verified)
        return verified;
    // Read only from signed bytes, so the text logged is the publisher's.
    Result<std::string> version = platform::executableVersion(content);
    if (!version) return failf(ErrorKind::bad_data, "downloaded launcher refused: %s", version.error());
    if (!isNewer(*version, options.launcher_version))
        return failf(ErrorKind::refused, "downloaded launcher refused: version %s is not newer than this launcher's %s",
                     *version, options.launcher_version);
    return {};
}

// Writes D/.N.new (rwxr-xr-x) and hands it to the disk, so that the
// renames below never put an empty or half-written file at the launcher's
// name, even after a power cut. A stale one (a killed update's) goes first;
// the file is then created exclusively, so that a link planted in its place
// is never written through.
Status writeNewExecutable(const fs::path& path, std::string_view content) {
    std::error_code ignored;
    fs::remove(path, ignored);
    Result<platform::File> file = platform::createExclusive(path);
    if (!file) return std::unexpected(file.error());
    platform::RemoveOnExit unfinished(path);
    if (Status written = platform::writeDurably(std::move(*file), content); !written) return written;
    if (Status permitted = platform::applyPermissions(path, 0755); !permitted) return permitted;
    unfinished.keep();
    return {};
}

void reach(const LauncherOptions& options, SelfUpdateCheckpoint checkpoint) {
    if (options.self_update_checkpoint) options.self_update_checkpoint(checkpoint);
}

// Writes the new executable beside the old one and puts it in the old one's
// place, passing each checkpoint on the way.
Status replaceExecutable(const fs::path& target, std::string_view content, const LauncherOptions& options) {
    fs::path fresh = besideExecutable(target, ".new");
    if (Status written = writeNewExecutable(fresh, content); !written) return written;
    reach(options, SelfUpdateCheckpoint::new_file_written);
    return platform::replaceRunningExecutable(
        fresh, target, besideExecutable(target, ".old"), [&](platform::ReplacementStep step) {
            reach(options, step == platform::ReplacementStep::between_renames ? SelfUpdateCheckpoint::between_renames
                                                                              : SelfUpdateCheckpoint::replaced);
        });
}

}  // namespace

void Launcher::DoLauncherUpdate() {
    const std::string& url = options_.launcher_download_url;
    if (url.empty()) return;
    // A file the package manager installed is the package manager's to
    // replace, even where the launcher could write it (run with sudo, say).
    if (!options_.self_update) {
        logf("Launcher self-update is off: the package manager updates this build");
        return;
    }
    // Whatever the address serves would take the launcher's place unchecked.
    if (options_.launcher_public_key.empty()) {
        logf("Launcher self-update is off: this build has no public key to check a published launcher with");
        return;
    }
    wg.add(1);
    try {
        std::thread([this, url] {
            struct Done {
                WaitGroup& wg;
                ~Done() { wg.done(); }
            } done{wg};
            if (Status updated = doLauncherUpdate(url); !updated)
                logf("Failed to update launcher from %s err %s", url, updated.error());
        }).detach();
    } catch (const std::system_error& error) {
        // Without a task nothing would ever take the count back, and Exit would wait forever.
        wg.done();
        logf("Failed to update launcher from %s err %s", url, error.what());
    }
}

Status Launcher::doLauncherUpdate(const std::string& url) {
    if (!executable_) {
        logf("Failed to get executable path for current programm!");
        return std::unexpected(executable_.error());
    }
    // An executable in a folder the user can't write (installed by the
    // package manager into /usr/bin, say) is the package manager's to update.
    if (!platform::isWritableFolder(executable_->parent_path())) {
        logf("Launcher folder %s is not writable; its updates come from the package manager",
             executable_->parent_path());
        return {};
    }
    removeLeftoverDownloads();
    Result<fs::path> download = makeDownloadFile();
    if (!download) {
        logf("%s", download.error());
        return std::unexpected(download.error());
    }
    platform::RemoveOnExit temp(*download);
    http::Request request;
    request.url = url;
    request.limits = launcherLimits(launcher_update_stop_.get_token());
    const http::Limits& limits = request.limits;
    // The download is hashed as it is written, so that only the running
    // executable is read for the comparison.
    // Capped as it arrives, so that an endless answer never fills the
    // temporary folder.
    http::FileSink sink(temp.path(), nullptr, http::Resume::no, kMaxExecutable);
    Result<http::FileDownload> downloaded = sink.fetch(request);
    if (!downloaded) {
        logf("%s", downloaded.error());
        return std::unexpected(downloaded.error());
    }
    logf("Checking md5 for launcher exe's %s %s\n", *executable_, temp.path());
    if (hash_file_md5(*executable_).value_or("") == downloaded->md5) {
        logf("Launcher is up to date");
        return {};
    }
    logf("New Launcher hash differs");
    Status replaced = [&]() -> Status {
        Result<std::string> content = platform::readWholeFile(temp.path(), kMaxExecutable);
        if (!content) return std::unexpected(content.error());
        if (Status verified = verifyDownload(*content, url, options_, limits); !verified) return verified;
        // Once the window has closed, only a replacement already under way is
        // waited for.
        if (limits.stop.stop_requested()) return fail(ErrorKind::cancelled, "the window has closed");
        // Looked up again: the system gives the name in its long form now,
        // wherever the file is (a short 8.3 name would name the .old file
        // after it).
        Result<fs::path> target = options_.executable.empty() ? platform::executablePath() : executable_;
        if (!target) return std::unexpected(target.error());
        return replaceExecutable(*target, *content, options_);
    }();
    if (!replaced) logf("%s", replaced.error());
    return replaced;
}

}  // namespace zorvik
