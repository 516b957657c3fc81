// Removing a folder tree on Linux: every folder is opened relative to its
// parent without following links, so that a link put in place of a folder
// meanwhile is removed itself instead of entered.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/file.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

Error removeFailure(const fs::path& shown, int code) {
    return Error(ErrorKind::file_system, sprintf("remove %s: %s", shown, systemErrorText(code)));
}

// Removes `name` in the folder `parent` (a descriptor, or AT_FDCWD), which
// `shown` names in messages. Keeps the first failure in `first`.
void removeAt(int parent, const std::string& name, const fs::path& shown, std::optional<Error>& first) {
    // Files and links of any kind go with unlink; only a folder refuses it.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) {
        if (!first) first = removeFailure(shown, errno);
        return;
    }
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        if (!first) first = removeFailure(shown, errno);
        return;
    }
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        if (!first) first = removeFailure(shown, errno);
        ::close(folder);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    for (const std::string& entry_name : names) removeAt(::dirfd(listing), entry_name, shown / entry_name, first);
    ::closedir(listing);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
        first = removeFailure(shown, errno);
}

}  // namespace

Status removeTree(const fs::path& path) {
    std::optional<Error> first;
    removeAt(AT_FDCWD, path.native(), path, first);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

fs::path systemPath(const fs::path& path) { return path; }

Status hideFile(const fs::path&) { return {}; }

fs::path longFileNames(const fs::path& path) { return path; }

}  // namespace zorvik::platform
