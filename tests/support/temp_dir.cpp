#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvik::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only entries made by a test must not keep the folder behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

namespace {
constexpr const char* kVariables[4] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"};
}

ScopedHome::ScopedHome() {
    for (int i = 0; i < 4; ++i) {
        if (const char* value = std::getenv(kVariables[i])) {
            had_[i] = true;
            saved_[i] = value;
        }
    }
    std::filesystem::create_directories(tmp());
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cacheHome().c_str(), 1);
    ::setenv("TMPDIR", tmp().c_str(), 1);
}

ScopedHome::~ScopedHome() {
    for (int i = 0; i < 4; ++i) {
        if (had_[i])
            ::setenv(kVariables[i], saved_[i].c_str(), 1);
        else
            ::unsetenv(kVariables[i]);
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace zorvik::test
