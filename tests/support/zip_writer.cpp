#include "support/zip_writer.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

#include "core/text.h"

namespace zorvik::test {

void writeZip(const std::filesystem::path& path, const ZipEntries& entries) {
    int code = 0;
    // libzip takes names as UTF-8 on every system.
    zip_t* archive = zip_open(utf8FromPath(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    auto fail = [&] {
        std::string error = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(error);
    };
    for (const ZipEntry& entry : entries) {
        const bool folder = entry.name.ends_with('/');
        zip_int64_t index = -1;
        if (folder) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The buffer is read when the archive is closed; the entries outlive that.
            zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) fail();
        const auto at = static_cast<zip_uint64_t>(index);
        if (!folder && zip_set_file_compression(archive, at, entry.method, 0) != 0) fail();
        const auto [system, attributes] = entry.attributes.value_or(
            std::pair<zip_uint8_t, zip_uint32_t>{ZIP_OPSYS_UNIX, (folder ? 040755u : 0100755u) << 16});
        if (zip_file_set_external_attributes(archive, at, 0, system, attributes) != 0) fail();
    }
    if (zip_close(archive) != 0) fail();
}

std::string littleEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

std::string layOutZip(const std::vector<RawZipEntry>& entries) {
    auto le = littleEndian;
    constexpr std::uint32_t kUnixMadeBy = (ZIP_OPSYS_UNIX << 8) | 20;
    constexpr std::uint32_t kUnixFileMode = 0100644;
    std::string local;
    std::string central;
    for (const RawZipEntry& entry : entries) {
        if (entry.data.size() > std::numeric_limits<std::uint32_t>::max() ||
            local.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error("the entry needs the 64-bit records");
        // Version needed, flags, method, time and date, checksum, both sizes.
        const std::string fields = le(20, 2) + le(0, 2) + le(entry.method, 2) + le(0, 2) + le(0x21, 2) +
                                   le(entry.crc, 4) + le(entry.data.size(), 4) + le(entry.size, 4) +
                                   le(entry.name.size(), 2) + le(0, 2);
        central += le(0x02014b50, 4) + le(kUnixMadeBy, 2) + fields + le(0, 2) + le(0, 2) + le(0, 2) +
                   le(kUnixFileMode << 16, 4) + le(local.size(), 4) + entry.name;
        local += le(0x04034b50, 4) + fields + entry.name + entry.data;
    }
    const std::string end = le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(entries.size(), 2) + le(entries.size(), 2) +
                            le(central.size(), 4) + le(local.size(), 4) + le(0, 2);
    return local + central + end;
}

std::string deflated(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<uInt>::max()) throw std::runtime_error("too much to deflate at once");
    z_stream stream{};
    // Negative window bits: the raw stream, without zlib's header and trailer.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::uint32_t crc32Of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace zorvik::test
