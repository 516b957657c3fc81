#pragma once

// Makes zip archives for tests with libzip's writer, and lays out by hand
// the ones it won't make.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::test {

struct ZipEntry {
    // A name ending in "/" makes a folder entry.
    std::string name;
    std::string content;
    // The system that made the entry and its external attributes; when
    // absent, a Unix entry with mode 0755, file or folder.
    std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes = std::nullopt;
    // How a file's content is stored.
    zip_int32_t method = ZIP_CM_DEFLATE;
};

// The entries in the order they are written.
using ZipEntries = std::vector<ZipEntry>;

// Writes the archive at `path`; throws std::runtime_error on failure.
void writeZip(const std::filesystem::path& path, const ZipEntries& entries);

// `value`'s low `bytes` bytes, least significant first, as zip records hold
// numbers.
std::string littleEndian(std::uint64_t value, int bytes);

// One entry of an archive laid out byte by byte: its records say what the
// test wants, whatever its data holds, as libzip's writer never would.
struct RawZipEntry {
    std::string name;
    // The bytes the archive holds for the entry: raw deflate (deflated()) or
    // stored as they are.
    std::string data;
    zip_uint16_t method = ZIP_CM_DEFLATE;
    // What the local header and the central directory record as the entry's
    // checksum and unpacked size; its compressed size is data's.
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
};

// An archive of `entries`, each a local header, its data and a central
// directory record that agree with each other, made on Unix with mode 0644.
// Throws std::runtime_error for an entry too large for 32-bit records.
std::string layOutZip(const std::vector<RawZipEntry>& entries);

// `bytes` deflated as zip entries hold them: raw deflate, no zlib header.
// Throws std::runtime_error when zlib fails.
std::string deflated(std::string_view bytes);

// zlib's CRC-32 of `bytes`, the checksum zip records.
std::uint32_t crc32Of(std::string_view bytes);

}  // namespace zorvik::test
