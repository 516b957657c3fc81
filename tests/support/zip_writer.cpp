#include "support/zip_writer.h"

#include <zip.h>

#include <stdexcept>

namespace zorvik::test {

void writeZip(const std::filesystem::path& path, const ZipEntries& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& [name, content] : entries) {
        bool folder = name.ends_with('/');
        zip_int64_t index = folder ? zip_dir_add(archive, name.c_str(), 0)
                                   : zip_file_add(archive, name.c_str(),
                                                  zip_source_buffer(archive, content.data(), content.size(), 0), 0);
        if (index < 0) {
            std::string error = zip_strerror(archive);
            zip_discard(archive);
            throw std::runtime_error(error);
        }
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (folder ? 040755u : 0100755u) << 16);
    }
    if (zip_close(archive) != 0) {
        std::string error = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(error);
    }
}

}  // namespace zorvik::test
