#pragma once

// Unpacks a zip archive into a folder.

#include <cstdint>
#include <filesystem>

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

}  // namespace zorvik
