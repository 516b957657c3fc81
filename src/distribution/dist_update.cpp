#include "distribution/dist_update.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "distribution/dist_client.h"
#include "distribution/install_journal.h"
#include "net/file_sink.h"
#include "net/md5.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "transfer/unzip.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Room left over an archive's unpacked size before unpacking starts: file
// system overhead, and the rest of the system's needs.
constexpr std::uint64_t kSpaceMargin = 8u << 20;

using install_journal::flushInstallation;
using install_journal::Journal;
using install_journal::Layout;
using install_journal::layoutOf;
using install_journal::removeJournal;
using install_journal::restorePrevious;
using install_journal::VersionFileStep;
using install_journal::writeJournal;
using install_journal::writeVersionFile;
using platform::RemoveOnExit;

void removeTree(const fs::path& path) { (void)platform::removeTree(path); }

// --- Archive ---------------------------------------------------------------

// Whether the archive on disk is the one the service describes. A file that
// can't be hashed counts as a mismatch.
bool cachedArchiveMatches(const fs::path& archive, const DistInfoResp& info) {
    std::error_code ignored;
    if (!fs::exists(archive, ignored)) return false;
    std::string digest = hash_file_md5(archive).value_or("");
    if (digest != info.Md5) {
        logv("update: need archive re-download hash mismatch", digest, "!=", info.Md5);
        return false;
    }
    logv("update: archive already downloaded for", info.Version);
    return true;
}

// Downloads the archive, telling `written` how far it is written. Gives
// whether the first transfer's bytes are the archive: false when a resumed
// download had to be done again whole.
Result<bool> downloadArchive(const Dist& dist, const std::string& user, const std::string& api_key,
                             const DistInfoResp& info, const fs::path& archive, const UpdateProgress& progress,
                             const UpdateOptions& options, std::shared_ptr<http::WrittenPart> written) {
    logv("update: archive download");
    Result<DistUrlResp> url =
        getDistUrl(dist, user, api_key, dist.App, info.Version, platform::platformText(), options.limits);
    if (!url) return failf("failed to get %s dist url: %s", dist.App, url.error());

    // The archive runs on this computer: it comes over https (plain http
    // only from loopback), redirects included, as the service's answer does.
    http::Request request;
    request.url = url->Url;
    request.limits = options.limits;
    request.limits.https_only = true;

    std::string message = sprintf("Downloading update for %s..", dist.App);
    auto report = [&](int percent) {
        progress(message, percent);
        if (options.checkpoint) options.checkpoint(UpdateCheckpoint::downloading);
    };
    http::FileSink sink(archive, report, http::Resume::partial, std::nullopt, std::move(written));
    sink.observe(options.download_progress);
    Result<http::FileDownload> downloaded = sink.fetch(request);
    bool first = true;
    if (downloaded && downloaded->md5 != info.Md5 && downloaded->resumed_from > 0) {
        // The kept part was not what the server now has; once more, whole.
        logv("update: resumed archive has the wrong digest; downloading it again");
        std::error_code ignored;
        fs::remove(archive, ignored);
        downloaded = sink.fetch(request);
        first = false;
    }
    if (!downloaded) return failf("failed to download from url %s to %s %s", url->Url, archive, downloaded.error());
    // A short or altered download must never be unpacked; the file stays so
    // that the next run's digest check replaces it.
    if (downloaded->md5 != info.Md5)
        return failf(
            "failed to verify downloaded archive %s: its MD5 digest %s differs from %s given by the "
            "distribution service",
            archive, downloaded->md5, info.Md5);
    return first;
}

// Fails (kind disk_full) when `folder` can't hold `needed` more bytes with a
// margin.
Status checkRoom(const fs::path& folder, std::uint64_t needed) {
    Result<std::uint64_t> free = platform::freeSpace(folder);
    if (!free) return std::unexpected(free.error());
    const std::uint64_t wanted = needed + needed / 20 + kSpaceMargin;
    if (*free >= wanted) return {};
    constexpr std::uint64_t kMiB = 1u << 20;
    return failf(ErrorKind::disk_full, "not enough free space in %s: %d MiB needed, %d MiB free", folder,
                 static_cast<long long>((wanted + kMiB - 1) / kMiB), static_cast<long long>(*free / kMiB));
}

// Fails early, before anything is unpacked, when the folder can't hold the
// archive's content with a margin.
Status checkSpace(const fs::path& archive, const fs::path& folder) {
    // An archive that can't be read is refused by the unpacking itself, in
    // its own words.
    Result<std::uint64_t> needed = unpackedSize(archive);
    if (!needed) return {};
    return checkRoom(folder, *needed);
}

// --- Install ---------------------------------------------------------------

// The unpacking's reports: "Installing update <version> for <app>".
ProgressCallback installingReport(const Dist& dist, const DistInfoResp& info, const UpdateProgress& progress,
                                  const UpdateOptions& options) {
    return
        [message = sprintf("Installing update %s for %s", info.Version, dist.App), &progress, &options](int percent) {
            progress(message, percent);
            if (options.checkpoint) options.checkpoint(UpdateCheckpoint::unpacking);
        };
}

// Unpacks the archive into the fresh folder `unpack` and waits until every
// file and folder of it is on the disk, so that a journal may name it. Fails
// with "failed to unzip from file <archive> to dir <unpack> <cause>".

Status unpackArchive(const Dist& dist, const DistInfoResp& info, const fs::path& archive, const fs::path& unpack,
                     const UpdateProgress& progress, const UpdateOptions& options) {
    if (Status unzipped = unzipFromFile(archive, unpack, installingReport(dist, info, progress, options)); !unzipped)
        return failf("failed to unzip from file %s to dir %s %s", archive, unpack, unzipped.error());
    if (Status flushed = platform::flushFileSystem(unpack); !flushed)
        return failf("failed to unzip from file %s to dir %s %s", archive, unpack, flushed.error());
    return {};
}

// A free name beside AppDir for the previous tree, or "failed to create swap
// tmp app dir ...". Only the name is wanted: a rename refuses to replace a
// folder that has entries, and an empty one is simply replaced.
Result<fs::path> reserveSwapName(const Dist& dist, const Layout& layout) {
    Result<fs::path> swap = platform::makeUniqueFolder(layout.parent, layout.swapPrefix());
    if (!swap) return failf("failed to create swap tmp app dir %s %s", dist.AppDir, swap.error());
    std::error_code ignored;
    fs::remove(*swap, ignored);
    return swap;
}

// Swaps the unpacked tree into AppDir's place, the previous tree going to
// `swap`, and gives it its version file, with the journal naming both
// folders for as long as the swap is under way. On failure the previous tree
// is back at AppDir; when no tree can be put there, the journal stays and
// `unpack_cleanup` keeps the new tree, so that the next update finishes the
// install or puts the previous tree back.
Status swapIntoPlace(const Dist& dist, const Layout& layout, const std::string& version, const fs::path& unpack,
                     const fs::path& swap, const UpdateOptions& options, RemoveOnExit& unpack_cleanup) {
    const Journal journal{version, utf8FromPath(unpack.filename()), utf8FromPath(swap.filename())};
    if (Status written = writeJournal(layout, journal); !written)
        return failf("failed to swap app dir from %s to %s %s", dist.AppDir, swap, written.error());

    if (Status swapped = platform::replaceFile(layout.app_dir, swap); !swapped) {
        removeJournal(layout);
        return failf("failed to swap app dir from %s to %s %s", dist.AppDir, swap, swapped.error());
    }
    if (options.checkpoint) options.checkpoint(UpdateCheckpoint::between_swap_renames);

    logv("update: installing to:", dist.AppDir);
    if (Status installed = platform::replaceFile(unpack, layout.app_dir); !installed) {
        if (platform::replaceFile(swap, layout.app_dir)) {
            removeJournal(layout);
        } else {
            // No installation at AppDir: the journal and both trees stay, so
            // that the next update finishes the install or puts the previous
            // tree back, and its clean-up never takes either.
            unpack_cleanup.keep();
        }
        return failf("failed to install app from  %s to %s %s", unpack, dist.AppDir, installed.error());
    }
    if (options.checkpoint) options.checkpoint(UpdateCheckpoint::before_version_file);

    // The user is never left with an installation that no version file
    // describes; the journal goes only with a whole installation at AppDir.
    if (auto written = writeVersionFile(dist, layout, version); !written) {
        if (restorePrevious(layout, unpack, swap)) {
            removeJournal(layout);
        } else {
            // Best effort: a new tree that went aside without the previous
            // one coming back returns to AppDir (one that never moved is
            // still there, and this rename finds nothing to move).
            (void)platform::replaceFile(unpack, layout.app_dir);
            unpack_cleanup.keep();
        }
        if (written.error().step == VersionFileStep::create)
            return failf("failed to create version files to %s %s", dist.AppDir, written.error().error);
        return failf("failed to write version files to %s %s", dist.AppDir, written.error().error);
    }
    // Until the new tree, its version file and both renames are on disk, the
    // journal stays: a power cut before then is repaired from it.
    if (Status flushed = flushInstallation(layout); !flushed)
        return failf("failed to write version files to %s %s", dist.AppDir, flushed.error());
    removeJournal(layout);
    return {};
}

// Swaps the unpacked tree into AppDir's place; the previous tree is removed
// in the background afterwards.
Status swapIn(const Dist& dist, const Layout& layout, const DistInfoResp& info, const fs::path& unpack,
              const UpdateOptions& options, RemoveOnExit& unpack_cleanup) {
    logv("update: swapping app dir before install:", dist.AppDir);
    Result<fs::path> swap = reserveSwapName(dist, layout);
    if (!swap) return std::unexpected(swap.error());
    if (Status swapped = swapIntoPlace(dist, layout, info.Version, unpack, *swap, options, unpack_cleanup); !swapped)
        return swapped;

    // The launcher goes on (and starts the new version) while the previous
    // tree is removed; nothing needs to wait for it, and a removal cut short
    // is finished by the next update.
    std::thread([previous = *swap] { removeTree(previous); }).detach();
    return {};
}

// A fresh unpack folder beside AppDir, or "failed to create remove tmp app
// dir ...".
Result<fs::path> makeUnpackFolder(const Dist& dist, const Layout& layout) {
    Result<fs::path> unpack = platform::makeUniqueFolder(layout.parent, layout.unpackPrefix());
    if (!unpack) return failf("failed to create remove tmp app dir %s %s", dist.AppDir, unpack.error());
    return unpack;
}

// Unpacks the archive beside AppDir and swaps it into AppDir's place. Fails
// with the error of the first step that fails; the unpack folder then goes,
// unless a journal that stays names it.
Status install(const Dist& dist, const Layout& layout, const DistInfoResp& info, const fs::path& archive,
               const UpdateProgress& progress, const UpdateOptions& options) {
    // A first install moves this empty folder aside as it would a previous
    // tree; a folder that can't be made fails the swap.
    (void)platform::createFolders(layout.app_dir);
    if (Status space = checkSpace(archive, layout.parent); !space)
        return failf("failed to unzip from file %s to dir %s %s", archive, layout.parent, space.error());
    Result<fs::path> unpack = makeUnpackFolder(dist, layout);
    if (!unpack) return std::unexpected(unpack.error());
    RemoveOnExit unpack_cleanup(*unpack);
    if (Status unpacked = unpackArchive(dist, info, archive, *unpack, progress, options); !unpacked) return unpacked;
    return swapIn(dist, layout, info, *unpack, options, unpack_cleanup);
}

// Downloads the archive and unpacks each entry as soon as its bytes are
// written, then swaps the tree in once the whole archive has its digest and
// every entry agrees with its central directory. When the archive can't be
// unpacked that way, the tree goes and the archive is unpacked from the file
// as install() does, so that what is installed never depends on the way.
Status downloadAndInstall(const Dist& dist, const std::string& user, const std::string& api_key, const Layout& layout,
                          const DistInfoResp& info, const fs::path& archive, const UpdateProgress& progress,
                          const UpdateOptions& options) {
    Result<fs::path> unpack = makeUnpackFolder(dist, layout);
    if (!unpack) return std::unexpected(unpack.error());
    RemoveOnExit unpack_cleanup(*unpack);
    auto written = std::make_shared<http::WrittenPart>();
    ArrivingUnzip::Hooks hooks;
    // Without the central directory, the room asked for is what the entries
    // being unpacked may still write.
    hooks.room = [&layout](std::uint64_t bytes) { return checkRoom(layout.parent, bytes); };
    hooks.entry = [&options] {
        if (options.checkpoint) options.checkpoint(UpdateCheckpoint::unpacking_during_download);
    };
    std::optional<ArrivingUnzip> arriving(std::in_place, archive, *unpack, written, hooks);

    Result<bool> downloaded = downloadArchive(dist, user, api_key, info, archive, progress, options, written);
    if (!downloaded) return std::unexpected(downloaded.error());
    Status unpacked = fail(ErrorKind::bad_data, "the archive was downloaded twice");
    if (*downloaded) unpacked = arriving->finish(installingReport(dist, info, progress, options));
    arriving.reset();
    if (unpacked) {
        // As in install(): the empty folder a first install moves aside.
        (void)platform::createFolders(layout.app_dir);
        if (Status flushed = platform::flushFileSystem(*unpack); !flushed)
            return failf("failed to unzip from file %s to dir %s %s", archive, *unpack, flushed.error());
        return swapIn(dist, layout, info, *unpack, options, unpack_cleanup);
    }
    logv("update: unpacking the archive from the file, since unpacking it as it arrived did not hold:",
         unpacked.error().text());
    removeTree(*unpack);
    return install(dist, layout, info, archive, progress, options);
}

// Whether the version text would lead the archive's name out of its folder.
bool holdsPathSeparator(std::string_view text) { return platform::holdsPathSeparator(text); }

}  // namespace

Result<bool> DoDistUpdate(const Dist& dist, const std::string& user, const std::string& api_key,
                          const UpdateProgress& progress_in, const UpdateOptions& options) {
    const UpdateProgress progress = progress_in ? progress_in : [](const std::string&, int) {};
    const Layout layout = layoutOf(dist);

    // One update of this installation at a time, across processes: its lock
    // lives beside it, with the journal and the leftovers it guards, so that
    // processes that keep their archives apart (another TEMP or
    // XDG_CACHE_HOME) still take turns. Under the lock, what an interrupted
    // update left is repaired before anything else.
    const fs::path archive_dir = pathFromUtf8(dist.ArchiveDownloadDir);
    // A folder that can't be made fails the lock's file or the download.
    (void)platform::createFolders(layout.parent);
    (void)platform::createFolders(archive_dir);
    Result<std::optional<platform::FileLock>> lock = platform::FileLock::tryLock(layout.lock());
    if (!lock) return failf("failed to lock the installation %s: %s", dist.AppDir, lock.error());
    if (!*lock) return failf("failed to update %s: another update of it is under way", dist.App);
    if (!install_journal::repairInterruptedSwap(dist, layout))
        return failf("failed to repair the interrupted update of %s: neither tree could be moved to %s", dist.App,
                     dist.AppDir);
    install_journal::removeLeftovers(layout);

    progress(sprintf("Retrieving dist info for %s..", dist.App), 0);
    Result<std::optional<DistInfoResp>> update = UpdateToDist(dist, user, api_key, options.limits);
    if (!update) return std::unexpected(update.error());
    if (!update->has_value()) {
        logv("update: dist up to date");
        return false;
    }
    const DistInfoResp& info = **update;

    // The version comes from the service and becomes part of a file name: a
    // separator in it would put the archive somewhere else.
    const std::string name = sprintf("dist_%s_%s.zip", dist.App, info.Version);
    if (holdsPathSeparator(name))
        return failf("failed to name the archive of version %s: the version text holds a path separator", info.Version);
    const fs::path archive = archive_dir / pathFromUtf8(name);

    const Status installed = cachedArchiveMatches(archive, info)
                                 ? install(dist, layout, info, archive, progress, options)
                                 : downloadAndInstall(dist, user, api_key, layout, info, archive, progress, options);
    if (!installed) return std::unexpected(installed.error());
    return true;
}

Result<bool> DoDistUpdate(const Dist& dist, const std::string& user, const std::string& api_key,
                          const UpdateProgress& progress, const http::Limits& limits) {
    return DoDistUpdate(dist, user, api_key, progress, UpdateOptions{.limits = limits, .checkpoint = {}});
}

}  // namespace zorvik
