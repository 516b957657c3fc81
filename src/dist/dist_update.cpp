#include "dist/dist_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "core/log.h"
#include "dist/dist_client.h"
#include "platform/platform.h"
#include "utils/md5.h"
#include "utils/unzip.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

std::string systemError() { return std::strerror(errno); }

// AppDir without a trailing separator or "." and ".." segments, so that its
// parent and base name are the folder that holds it and its own name.
fs::path cleanFolder(const std::string& folder) {
    fs::path clean = fs::path(folder).lexically_normal();
    if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
    return clean;
}

// A new, empty folder in `parent` named `prefix` and a random suffix,
// accessible to its owner only.
Result<std::string> makeTempFolder(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return failf("mkdir %s: %s", pattern, systemError());
    return pattern;
}

Status renamePath(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return failf("rename %s %s: %s", from, to, systemError());
    return {};
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Removes a folder tree when the procedure ends, whichever way it ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    ~RemoveOnExit() { removeTree(path_); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::string path_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

Status writeVersion(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return failf("write %s: %s", path, systemError());
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Whether the archive on disk is the one the service describes. A file that
// can't be hashed counts as a mismatch.
bool cachedArchiveMatches(const std::string& archive, const DistInfoResp& info) {
    struct stat status;
    if (::stat(archive.c_str(), &status) != 0 && errno == ENOENT) return false;
    std::string digest = hash_file_md5(archive).value_or("");
    if (digest != info.Md5) {
        logv("update: need archive re-download hash mismatch", digest, "!=", info.Md5);
        return false;
    }
    logv("update: archive already downloaded for", info.Version);
    return true;
}

Status downloadArchive(const Dist& dist, const std::string& user, const std::string& api_key, const DistInfoResp& info,
                       const std::string& archive, const UpdateProgress& progress, const TransferLimits& limits) {
    logv("update: archive download");
    Result<DistUrlResp> url = getDistUrl(dist, user, api_key, dist.App, info.Version, platform::platformText(), limits);
    if (!url) return failf("failed to get %s dist url: %s", dist.App, url.error());

    std::string message = sprintf("Downloading update for %s..", dist.App);
    Result<std::string> digest = downloadFileWithMd5(
        url->Url, archive, [&](int percent) { progress(message, percent); }, limits);
    if (!digest) return failf("failed to download from url %s to %s %s", url->Url, archive, digest.error());
    // A short or altered download must never be unpacked; the file stays so
    // that the next run's digest check replaces it.
    if (*digest != info.Md5)
        return failf(
            "failed to verify downloaded archive %s: its MD5 digest %s differs from %s given by the "
            "distribution service",
            archive, *digest, info.Md5);
    return {};
}

// After the new tree took AppDir's place but could not be given its version
// file: puts the previous tree back, so that the user is never left with an
// installation that no version file describes. The new tree goes back under
// the unpack name, whose clean-up then removes it. Best effort: if the new
// tree can't be moved aside, both trees stay where they are; if the previous
// one can't be moved back, the new tree returns to AppDir.
void restorePrevious(const std::string& app_dir, const std::string& swap, const std::string& unpack) {
    if (!renamePath(app_dir, unpack)) return;
    if (!renamePath(swap, app_dir)) (void)renamePath(unpack, app_dir);
}

// Unpacks the archive beside AppDir and swaps it into AppDir's place.
Status install(const Dist& dist, const DistInfoResp& info, const std::string& archive, const UpdateProgress& progress) {
    const std::string& app_dir = dist.AppDir;
    {
        std::error_code ignored;
        fs::create_directories(app_dir, ignored);
    }
    const fs::path folder = cleanFolder(app_dir);
    const fs::path parent = folder.parent_path();
    const std::string base = folder.filename().string();

    Result<std::string> unpack = makeTempFolder(parent, "unzip_" + base + "_");
    if (!unpack) return failf("failed to create remove tmp app dir %s %s", app_dir, unpack.error());
    RemoveOnExit unpack_cleanup(*unpack);

    std::string message = sprintf("Installing update %s for %s", info.Version, dist.App);
    if (Status unzipped = unzipFromFile(archive, *unpack, [&](int percent) { progress(message, percent); }); !unzipped)
        return failf("failed to unzip from file %s to dir %s %s", archive, *unpack, unzipped.error());

    logv("update: swapping app dir before install:", app_dir);
    Result<std::string> swap = makeTempFolder(parent, "swap_" + base + "_");
    if (!swap) return failf("failed to create swap tmp app dir %s %s", app_dir, swap.error());
    // Only the name is wanted: rename refuses to replace a folder that has
    // entries, and an empty one is simply replaced.
    ::rmdir(swap->c_str());

    if (Status swapped = renamePath(app_dir, *swap); !swapped)
        return failf("failed to swap app dir from %s to %s %s", app_dir, *swap, swapped.error());

    logv("update: installing to:", app_dir);
    if (Status installed = renamePath(*unpack, app_dir); !installed) {
        (void)renamePath(*swap, app_dir);
        return failf("failed to install app from  %s to %s %s", *unpack, app_dir, installed.error());
    }

    std::string version_path = (fs::path(app_dir) / dist.VersionFileName).string();
    FileDescriptor version_file(::open(version_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (version_file.get() < 0) {
        Error error(sprintf("open %s: %s", version_path, systemError()));
        restorePrevious(app_dir, *swap, *unpack);
        return failf("failed to create version files to %s %s", app_dir, error);
    }
    if (Status written = writeVersion(version_file.get(), info.Version, version_path); !written) {
        version_file.close();
        restorePrevious(app_dir, *swap, *unpack);
        return failf("failed to write version files to %s %s", app_dir, written.error());
    }
    version_file.close();

    // The launcher goes on (and starts the new version) while the previous
    // tree is removed; nothing needs to wait for it.
    std::thread([previous = *swap] { removeTree(previous); }).detach();
    return {};
}

}  // namespace

Result<bool> DoDistUpdate(const Dist& dist, const std::string& user, const std::string& api_key,
                          const UpdateProgress& progress_in, const TransferLimits& limits) {
    const UpdateProgress progress = progress_in ? progress_in : [](const std::string&, int) {};
    progress(sprintf("Retrieving dist info for %s..", dist.App), 0);

    Result<std::optional<DistInfoResp>> update = UpdateToDist(dist, user, api_key, limits);
    if (!update) return std::unexpected(update.error());
    if (!update->has_value()) {
        logv("update: dist up to date");
        return false;
    }
    const DistInfoResp& info = **update;

    // The version comes from the service and becomes part of a file name: a
    // separator in it would put the archive somewhere else.
    const std::string name = sprintf("dist_%s_%s.zip", dist.App, info.Version);
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return failf("failed to name the archive of version %s: the version text holds a path separator", info.Version);
    const std::string archive = (fs::path(dist.ArchiveDownloadDir) / name).string();

    if (!cachedArchiveMatches(archive, info)) {
        if (Status downloaded = downloadArchive(dist, user, api_key, info, archive, progress, limits); !downloaded)
            return std::unexpected(downloaded.error());
    }

    if (Status installed = install(dist, info, archive, progress); !installed)
        return std::unexpected(installed.error());
    return true;
}

}  // namespace zorvik
