#pragma once

// Brings one managed application to the version the distribution service
// names for it.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "duradod/descriptor.h"
#include "net/file_sink.h"
#include "net/http_client.h"

namespace zorvik {

// Receives a progress message and a percentage from 0 to 100.
using UpdateProgress = std::function<void(const std::string& message, int percent)>;

// The moments of an update at which a test may stop it the hard way, to
// show that every next start repairs what is left.
enum class UpdateCheckpoint {
    // Every time a part of the archive has arrived.
    downloading,
    // Every time an entry is about to be unpacked.
    unpacking,
    // Every time an entry of the archive still arriving is handed out to be
    // unpacked (on the unpacking's own thread).
    unpacking_during_download,
    // After the previous tree moved aside, before the new one takes its place.
    between_swap_renames,
    // After the new tree took AppDir's place, before the version file.
    before_version_file,
};

struct UpdateOptions {
    http::Limits limits;
    // Called at each checkpoint; tests only.
    std::function<void(UpdateCheckpoint)> checkpoint;
    // Receives the counts of the archive's download as http::FileSink's
    // observe() gives them; nothing when the archive on disk is reused.
    http::TransferObserver download_progress = nullptr;
};

// Asks the service whether the installed version is current; if not, fetches
// the version's archive (unless the copy in ArchiveDownloadDir has the digest
// the service gives), checks its digest, unpacks it beside AppDir, swaps the
// new tree into AppDir's place and writes the version file. The previous tree
// is removed in the background afterwards. A downloaded archive is unpacked
// while it arrives, each entry once its bytes are written; the tree is used
// only when the digest matches and every entry agrees with the archive's
// central directory, and is otherwise unpacked again from the file.
//
// Gives true when a version was installed, false when the installed one is
// current. On failure the error's text begins with "failed to"; AppDir then
// holds the previous installation and the unpack folder is gone. The archive
// stays in ArchiveDownloadDir on every outcome, except when the disk filled
// up during its download. A stop requested through the limits ends a download
// at once (kind cancelled) but never the swap of the trees.
//
// Survives being killed at any point: before anything else touches the
// installation, an update finishes or undoes a swap that a journal beside
// AppDir says was under way, and removes the unpack and swap folders that
// earlier updates left. Only one update of an AppDir runs at a time, across
// processes: another one fails at once. A partial archive left by a broken
// download is resumed where the server allows it.
Result<bool> DoDistUpdate(const Dist& dist, const std::string& user, const std::string& api_key,
                          const UpdateProgress& progress, const UpdateOptions& options);
Result<bool> DoDistUpdate(const Dist& dist, const std::string& user, const std::string& api_key,
                          const UpdateProgress& progress = {}, const http::Limits& limits = {});

}  // namespace zorvik
