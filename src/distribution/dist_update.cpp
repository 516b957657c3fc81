#include "distribution/dist_update.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "distribution/dist_client.h"
#include "net/file_sink.h"
#include "net/md5.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "transfer/unzip.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Room left over an archive's unpacked size before unpacking starts: file
// system overhead, and the rest of the system's needs.
constexpr std::uint64_t kSpaceMargin = 8u << 20;

// Where one installation lives, and the names its update uses beside it.
struct Layout {
    fs::path app_dir;
    fs::path parent;
    std::string base;

    fs::path journal() const { return parent / ("." + base + ".update-journal"); }
    std::string unpackPrefix() const { return "unzip_" + base + "_"; }
    std::string swapPrefix() const { return "swap_" + base + "_"; }
    std::string journalPrefix() const { return "." + base + ".journal_"; }
};

// AppDir without a trailing separator or "." and ".." segments, so that its
// parent and base name are the folder that holds it and its own name.
Layout layoutOf(const Dist& dist) {
    fs::path clean = pathFromUtf8(dist.AppDir).lexically_normal();
    if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
    return Layout{pathFromUtf8(dist.AppDir), clean.parent_path(), utf8FromPath(clean.filename())};
}

void removeTree(const fs::path& path) { (void)platform::removeTree(path); }

bool isThere(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool isFolder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// Removes a folder tree when the procedure ends, whichever way it ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (!path_.empty()) removeTree(path_);
    }
    // Keeps the tree: a journal names it for the next update's repair.
    void keep() { path_.clear(); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

// --- The swap's journal ------------------------------------------------------

// What an interrupted swap needs to be finished or undone: the version being
// installed and the two folders beside AppDir, by name.
struct Journal {
    std::string version;
    std::string unpack;
    std::string swap;
};

// Writes the journal whole or not at all: a temporary file, flushed to the
// disk, then put in place.
Status writeJournal(const Layout& layout, const Journal& journal) {
    const std::string text =
        nlohmann::json{{"version", journal.version}, {"unpack", journal.unpack}, {"swap", journal.swap}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    Result<platform::File> file = platform::makeUniqueFile(layout.parent, layout.journalPrefix());
    if (!file) return std::unexpected(file.error());
    const fs::path temporary = file->path();
    Status written = file->writeAll(text);
    if (written) written = file->flush();
    if (written) written = file->close();
    if (written) written = platform::replaceFile(temporary, layout.journal());
    if (!written) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    return written;
}

// The journal, when there is a usable one. Folder names must be plain names
// of this installation's unpack and swap folders: the journal can't lead a
// repair anywhere else.
std::optional<Journal> readJournal(const Layout& layout) {
    Result<std::string> text = platform::readWholeFile(layout.journal(), 64 * 1024);
    if (!text) return std::nullopt;
    Result<nlohmann::json> value = parseJson<nlohmann::json>(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto field = [&](const char* name, std::string_view prefix) -> std::optional<std::string> {
        auto member = value->find(name);
        if (member == value->end() || !member->is_string()) return std::nullopt;
        std::string name_text = member->get<std::string>();
        if (!prefix.empty() && (!name_text.starts_with(prefix) ||
                                name_text.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos))
            return std::nullopt;
        return name_text;
    };
    std::optional<std::string> version = field("version", "");
    std::optional<std::string> unpack = field("unpack", layout.unpackPrefix());
    std::optional<std::string> swap = field("swap", layout.swapPrefix());
    if (!version || !unpack || !swap) return std::nullopt;
    return Journal{*version, *unpack, *swap};
}

void removeJournal(const Layout& layout) {
    std::error_code ignored;
    fs::remove(layout.journal(), ignored);
}

Status writeVersionFile(const Dist& dist, const fs::path& app_dir, std::string_view version) {
    Result<platform::File> file = platform::createOrTruncate(app_dir / pathFromUtf8(dist.VersionFileName));
    if (!file) return std::unexpected(file.error());
    Status written = file->writeAll(version);
    if (written) written = file->flush();
    if (written) written = file->close();
    return written;
}

// What must be on disk before the journal goes: the version file and the
// installation's own entry (both renames) in its parent folder.
Status flushInstallation(const Layout& layout) {
    if (Status flushed = platform::flushFolder(layout.app_dir); !flushed) return flushed;
    return platform::flushFolder(layout.parent);
}

// Finishes or undoes the swap that the journal describes, as far as a kill
// left it. The new tree is complete wherever it is (the journal is written
// only after it was unpacked whole), so it is finished when it still exists;
// otherwise the previous tree goes back. Logs what it did in one line. Gives
// whether an installation stands at AppDir afterwards; while none does, the
// journal stays and neither tree may be touched.
bool repairInterruptedSwap(const Dist& dist, const Layout& layout) {
    if (!isThere(layout.journal())) return true;
    std::optional<Journal> journal = readJournal(layout);
    if (!journal) {
        logf("update: removed an unreadable update journal %s", layout.journal());
        removeJournal(layout);
        return true;
    }
    const fs::path unpack = layout.parent / pathFromUtf8(journal->unpack);
    const fs::path swap = layout.parent / pathFromUtf8(journal->swap);
    // Only a folder is an installation: anything else at its name is in the way.
    const bool has_app = isFolder(layout.app_dir);

    if (has_app && !isThere(swap)) {
        // Stopped before the first rename: nothing of AppDir changed.
    } else if (has_app) {
        // Stopped after the second rename: the new tree is in place.
        if (Status written = writeVersionFile(dist, layout.app_dir, journal->version); written) {
            logf("update: finished the interrupted install of %s in %s", journal->version, dist.AppDir);
        } else if (platform::replaceFile(layout.app_dir, unpack) && platform::replaceFile(swap, layout.app_dir)) {
            logf("update: restored the previous installation in %s: %s", dist.AppDir, written.error());
        }
    } else if (isThere(unpack)) {
        // Stopped between the renames: the new tree is whole beside AppDir.
        Status finished = platform::replaceFile(unpack, layout.app_dir);
        if (finished) finished = writeVersionFile(dist, layout.app_dir, journal->version);
        if (finished) {
            logf("update: finished the interrupted install of %s in %s", journal->version, dist.AppDir);
        } else {
            (void)platform::replaceFile(layout.app_dir, unpack);  // best effort: the previous tree comes back below
            if (platform::replaceFile(swap, layout.app_dir))
                logf("update: restored the previous installation in %s: %s", dist.AppDir, finished.error());
        }
    } else if (isThere(swap)) {
        if (platform::replaceFile(swap, layout.app_dir))
            logf("update: restored the previous installation in %s", dist.AppDir);
    }
    if (!isFolder(layout.app_dir) && (isThere(unpack) || isThere(swap))) return false;
    // The renames made here reach the disk before the journal that would
    // make them again goes; until then the next start repeats the repair.
    if (Status flushed = flushInstallation(layout); !flushed) {
        logf("update: kept the update journal %s: %s", layout.journal(), flushed.error());
        return true;
    }
    removeJournal(layout);
    return true;
}

// Removes the unpack and swap folders (and half-written journals) that
// earlier updates of this installation left behind. Runs under the update lock, so none is in use.
void removeLeftovers(const Layout& layout) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const fs::directory_entry& entry : fs::directory_iterator(layout.parent, ec)) {
        const std::string name = utf8FromPath(entry.path().filename());
        if (name.starts_with(layout.unpackPrefix()) || name.starts_with(layout.swapPrefix()) ||
            name.starts_with(layout.journalPrefix()))
            leftovers.push_back(entry.path());
    }
    for (const fs::path& leftover : leftovers) {
        if (Status removed = platform::removeTree(leftover); removed)
            logf("update: removed the leftover %s", leftover);
        else
            logf("update: could not remove the leftover: %s", removed.error());
    }
}

// --- Archive ---------------------------------------------------------------

// Whether the archive on disk is the one the service describes. A file that
// can't be hashed counts as a mismatch.
bool cachedArchiveMatches(const fs::path& archive, const DistInfoResp& info) {
    if (!isThere(archive)) return false;
    std::string digest = hash_file_md5(archive).value_or("");
    if (digest != info.Md5) {
        logv("update: need archive re-download hash mismatch", digest, "!=", info.Md5);
        return false;
    }
    logv("update: archive already downloaded for", info.Version);
    return true;
}

Status downloadArchive(const Dist& dist, const std::string& user, const std::string& api_key, const DistInfoResp& info,
                       const fs::path& archive, const UpdateProgress& progress, const UpdateOptions& options) {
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
    http::FileSink sink(archive, report, http::Resume::partial);
    Result<http::FileDownload> downloaded = sink.fetch(request);
    if (downloaded && downloaded->md5 != info.Md5 && downloaded->resumed_from > 0) {
        // The kept part was not what the server now has; once more, whole.
        logv("update: resumed archive has the wrong digest; downloading it again");
        std::error_code ignored;
        fs::remove(archive, ignored);
        downloaded = sink.fetch(request);
    }
    if (!downloaded) return failf("failed to download from url %s to %s %s", url->Url, archive, downloaded.error());
    // A short or altered download must never be unpacked; the file stays so
    // that the next run's digest check replaces it.
    if (downloaded->md5 != info.Md5)
        return failf(
            "failed to verify downloaded archive %s: its MD5 digest %s differs from %s given by the "
            "distribution service",
            archive, downloaded->md5, info.Md5);
    return {};
}

// Fails early, before anything is unpacked, when the folder can't hold the
// archive's content with a margin.
Status checkSpace(const fs::path& archive, const fs::path& folder) {
    // An archive that can't be read is refused by the unpacking itself, in
    // its own words.
    Result<std::uint64_t> needed = unpackedSize(archive);
    if (!needed) return {};
    Result<std::uint64_t> free = platform::freeSpace(folder);
    if (!free) return std::unexpected(free.error());
    const std::uint64_t wanted = *needed + *needed / 20 + kSpaceMargin;
    if (*free >= wanted) return {};
    constexpr std::uint64_t kMiB = 1u << 20;
    return failf(ErrorKind::disk_full, "not enough free space in %s: %d MiB needed, %d MiB free", folder,
                 static_cast<long long>((wanted + kMiB - 1) / kMiB), static_cast<long long>(*free / kMiB));
}

// --- Install ---------------------------------------------------------------

// After the new tree took AppDir's place but could not be given its version
// file: puts the previous tree back, so that the user is never left with an
// installation that no version file describes. The new tree goes back under
// the unpack name, whose clean-up then removes it. Best effort: if the new
// tree can't be moved aside, both trees stay where they are; if the previous
// one can't be moved back, the new tree returns to AppDir. Gives whether the
// previous tree is back in AppDir; otherwise the journal must stay, so that
// the next update finishes what is left.
bool restorePrevious(const fs::path& app_dir, const fs::path& swap, const fs::path& unpack) {
    if (!platform::replaceFile(app_dir, unpack)) return false;
    if (platform::replaceFile(swap, app_dir)) return true;
    (void)platform::replaceFile(unpack, app_dir);  // best effort, as above
    return false;
}

// Unpacks the archive beside AppDir and swaps it into AppDir's place, with
// the journal naming both folders for as long as the swap is under way.
Status install(const Dist& dist, const Layout& layout, const DistInfoResp& info, const fs::path& archive,
               const UpdateProgress& progress, const UpdateOptions& options) {
    const fs::path& app_dir = layout.app_dir;
    (void)platform::createFolders(app_dir);
    if (Status space = checkSpace(archive, layout.parent); !space)
        return failf("failed to unzip from file %s to dir %s %s", archive, layout.parent, space.error());

    Result<fs::path> unpack = platform::makeUniqueFolder(layout.parent, layout.unpackPrefix());
    if (!unpack) return failf("failed to create remove tmp app dir %s %s", dist.AppDir, unpack.error());
    RemoveOnExit unpack_cleanup(*unpack);

    std::string message = sprintf("Installing update %s for %s", info.Version, dist.App);
    auto report = [&](int percent) {
        progress(message, percent);
        if (options.checkpoint) options.checkpoint(UpdateCheckpoint::unpacking);
    };
    if (Status unzipped = unzipFromFile(archive, *unpack, report); !unzipped)
        return failf("failed to unzip from file %s to dir %s %s", archive, *unpack, unzipped.error());
    // The new tree, files and folders, is on disk before the journal names it.
    if (Status flushed = platform::flushFileSystem(*unpack); !flushed)
        return failf("failed to unzip from file %s to dir %s %s", archive, *unpack, flushed.error());

    logv("update: swapping app dir before install:", dist.AppDir);
    Result<fs::path> swap = platform::makeUniqueFolder(layout.parent, layout.swapPrefix());
    if (!swap) return failf("failed to create swap tmp app dir %s %s", dist.AppDir, swap.error());
    // Only the name is wanted: a rename refuses to replace a folder that has
    // entries, and an empty one is simply replaced.
    {
        std::error_code ignored;
        fs::remove(*swap, ignored);
    }

    const Journal journal{info.Version, utf8FromPath(unpack->filename()), utf8FromPath(swap->filename())};
    if (Status written = writeJournal(layout, journal); !written)
        return failf("failed to swap app dir from %s to %s %s", dist.AppDir, *swap, written.error());

    if (Status swapped = platform::replaceFile(app_dir, *swap); !swapped) {
        removeJournal(layout);
        return failf("failed to swap app dir from %s to %s %s", dist.AppDir, *swap, swapped.error());
    }
    if (options.checkpoint) options.checkpoint(UpdateCheckpoint::between_swap_renames);

    logv("update: installing to:", dist.AppDir);
    if (Status installed = platform::replaceFile(*unpack, app_dir); !installed) {
        if (platform::replaceFile(*swap, app_dir)) {
            removeJournal(layout);
        } else {
            // No installation at AppDir: the journal and both trees stay, so
            // that the next update finishes the install or puts the previous
            // tree back, and its clean-up never takes either.
            unpack_cleanup.keep();
        }
        return failf("failed to install app from  %s to %s %s", *unpack, dist.AppDir, installed.error());
    }
    if (options.checkpoint) options.checkpoint(UpdateCheckpoint::before_version_file);

    const fs::path version_path = app_dir / pathFromUtf8(dist.VersionFileName);
    Result<platform::File> version_file = platform::createOrTruncate(version_path);
    // The journal goes only with a whole installation at AppDir.
    auto giveUp = [&] {
        if (restorePrevious(app_dir, *swap, *unpack)) {
            removeJournal(layout);
        } else {
            unpack_cleanup.keep();
        }
    };
    if (!version_file) {
        giveUp();
        return failf("failed to create version files to %s %s", dist.AppDir, version_file.error());
    }
    Status written = version_file->writeAll(info.Version);
    if (written) written = version_file->flush();
    if (written) written = version_file->close();
    if (!written) {
        // Closed first: Windows won't move a folder with a file open in it.
        *version_file = platform::File();
        giveUp();
        return failf("failed to write version files to %s %s", dist.AppDir, written.error());
    }
    // Until the new tree, its version file and both renames are on disk, the
    // journal stays: a power cut before then is repaired from it.
    if (Status flushed = flushInstallation(layout); !flushed)
        return failf("failed to write version files to %s %s", dist.AppDir, flushed.error());
    removeJournal(layout);

    // The launcher goes on (and starts the new version) while the previous
    // tree is removed; nothing needs to wait for it, and a removal cut short
    // is finished by the next update.
    std::thread([previous = *swap] { removeTree(previous); }).detach();
    return {};
}

// Whether the version text would lead the archive's name out of its folder.
bool holdsPathSeparator(std::string_view text) {
#ifdef _WIN32
    constexpr std::string_view kSeparators("/\\:\0", 4);
#else
    constexpr std::string_view kSeparators("/\0", 2);
#endif
    return text.find_first_of(kSeparators) != std::string_view::npos;
}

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
    Result<std::optional<platform::FileLock>> lock =
        platform::FileLock::tryLock(layout.parent / pathFromUtf8("." + layout.base + ".update-lock"));
    if (!lock) return failf("failed to lock the installation %s: %s", dist.AppDir, lock.error());
    if (!*lock) return failf("failed to update %s: another update of it is under way", dist.App);
    if (!repairInterruptedSwap(dist, layout))
        return failf("failed to repair the interrupted update of %s: neither tree could be moved to %s", dist.App,
                     dist.AppDir);
    removeLeftovers(layout);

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

    if (!cachedArchiveMatches(archive, info)) {
        if (Status downloaded = downloadArchive(dist, user, api_key, info, archive, progress, options); !downloaded)
            return std::unexpected(downloaded.error());
    }

    if (Status installed = install(dist, layout, info, archive, progress, options); !installed)
        return std::unexpected(installed.error());
    return true;
}

Result<bool> DoDistUpdate(const Dist& dist, const std::string& user, const std::string& api_key,
                          const UpdateProgress& progress, const http::Limits& limits) {
    return DoDistUpdate(dist, user, api_key, progress, UpdateOptions{.limits = limits, .checkpoint = {}});
}

}  // namespace zorvik
