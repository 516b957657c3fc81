#pragma once

// Unpacks a zip archive into a folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.h"
#include "net/file_sink.h"

namespace zorvik {

// Unpacks every entry of the archive at `archive` into `target`, overwriting
// files of the same path, and reports before each entry the share of entries
// reached so far. Files get the permission bits the archive records (for
// archives made on DOS-family systems 0666, or 0444 when read-only); an
// entry recorded as a symbolic link becomes a plain file holding the link's
// target text, so nothing written can point outside `target`.
//
// Fails with libzip's text when the archive can't be read (not a zip, a CRC
// mismatch, an unsupported compression method), with the system's text when a
// folder or file can't be created or written, and with an error naming the
// entry when an entry's path would leave `target`, where nothing of that entry
// is written, or when its bytes don't come to the size it declares, where
// nothing past that size is written (so that unpackedSize() bounds what an
// extraction takes). Whatever was written before a failure stays in `target`.
//
// Entries are unpacked by several threads, each with its own view of the
// archive, so that one file's wait for the disk as it closes overlaps the
// others' unpacking; the reports and the "unzip:" log lines come in entry
// order on the calling thread. Each file starts for the disk as it is closed
// (File::startFlush); platform::flushFileSystem(target) waits for them all.
Status unzipFromFile(const std::filesystem::path& archive, const std::filesystem::path& target,
                     const ProgressCallback& progress);

// The total size of the archive's entries once unpacked, as the archive
// records it: the most that unzipFromFile() writes. Fails with libzip's text
// when the archive can't be read.
Result<std::uint64_t> unpackedSize(const std::filesystem::path& archive);

// Unpacks a zip archive into a fresh folder while a download still writes
// it: each entry is read from its local header once all its bytes are
// written (as `written` tells), and unpacked by the workers of
// unzipFromFile(), with the same checks (names that leave the folder,
// Windows' names, declared sizes, each entry's checksum).
//
// A local header is trusted only until the central directory can be read:
// finish() checks every entry against it. Any failure, in the unpacking or
// that check, means the folder's content must be discarded and the archive
// unpacked from the file; so does an archive that can't be followed this way
// (a stored entry whose sizes follow its data, an encrypted entry, a method
// other than stored or deflated, a header that does not add up). Files get
// their recorded permission bits, and their "unzip:" log lines, only in
// finish().
//
// The local headers are walked here, on zlib, rather than by libarchive's
// streaming zip reader, because that reader inflates on one thread: on the
// update benchmark's 256 MiB archive (2,000 files, 15 cores) bsdtar from a
// pipe took 0.74 to 0.81 s, longer than the download itself (0.34 s), while
// this walk handing entries to six workers took 0.18 s.
class ArrivingUnzip {
public:
    struct Hooks {
        // Called on the unpacking thread before each entry is handed out,
        // with the most that the entries under way may still write; a
        // failure ends the unpacking with it.
        std::function<Status(std::uint64_t bytes)> room;
        // Called on the unpacking thread as each entry is handed out.
        std::function<void()> entry;
    };

    // Starts the unpacking on a thread of its own; it waits for the bytes.
    ArrivingUnzip(std::filesystem::path archive, std::filesystem::path target,
                  std::shared_ptr<http::WrittenPart> written, Hooks hooks);
    // Gives the unpacking up (entries under way end first) and waits for it.
    ~ArrivingUnzip();
    ArrivingUnzip(const ArrivingUnzip&) = delete;
    ArrivingUnzip& operator=(const ArrivingUnzip&) = delete;

    // Once the download has ended whole: waits for the unpacking to end,
    // reporting the share of the central directory's entries reached as
    // unzipFromFile() does, on the calling thread, though never the same
    // share twice in a row; then checks every unpacked entry against the
    // central directory (name, sizes, checksum, method, folder or file, and
    // that none is missing or added). Fails with the first failure of
    // either; the folder may then hold anything.
    Status finish(const ProgressCallback& progress);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zorvik
