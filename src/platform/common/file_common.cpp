// The parts of the file API that are the same on every system.

#include <array>

#include "platform/file.h"

namespace zorvik::platform {

Result<std::string> readToEnd(File& file, std::size_t max_bytes) {
    std::string content;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        Result<std::size_t> got = file.read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return content;
        if (*got > max_bytes - content.size())
            return failf(ErrorKind::bad_data, "%s: larger than %d bytes", file.path(),
                         static_cast<long long>(max_bytes));
        content.append(buffer.data(), *got);
    }
}

Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t max_bytes) {
    Result<File> file = openForReading(path, ReadPattern::sequential);
    if (!file) return std::unexpected(file.error());
    return readToEnd(*file, max_bytes);
}

Status writeDurably(File file, std::string_view bytes) {
    if (Status written = file.writeAll(bytes); !written) return written;
    if (Status flushed = file.flush(); !flushed) return flushed;
    return file.close();
}

RemoveOnExit::~RemoveOnExit() {
    if (!path_.empty()) (void)removeTree(path_);
}

Status writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           std::string_view temporary_prefix, std::string_view temporary_suffix) {
    Result<File> file = makeUniqueFile(target.parent_path(), temporary_prefix, temporary_suffix);
    if (!file) return std::unexpected(file.error());
    RemoveOnExit temporary(file->path());
    if (Status written = writeDurably(std::move(*file), bytes); !written) return written;
    if (Status replaced = replaceFile(temporary.path(), target); !replaced) return replaced;
    temporary.keep();
    return {};
}

}  // namespace zorvik::platform
