#include "support/temp_dir.h"

#include <stdexcept>

#include "platform/file.h"

namespace zorvik::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    Result<fs::path> made = platform::makeUniqueFolder(fs::temp_directory_path(), prefix);
    if (!made) throw std::runtime_error("cannot make a temporary folder: " + made.error().text());
    path_ = *made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only entries made by a test must not keep the folder behind.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The platform's removal, not remove_all: under Wine a file that another
    // process still holds open is only marked for deletion, and deleting it
    // again succeeds, so libstdc++'s remove_all goes round its folder until
    // the holder closes it, for ever when the holder stays. One pass leaves
    // such a file behind.
    (void)platform::removeTree(path_);
}

}  // namespace zorvik::test
