#pragma once

// A fresh folder for one test, removed with everything in it at the end.

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik::test {

class TempDir {
public:
    // A new folder in the system's temporary folder, named `prefix` (UTF-8)
    // and random characters. Throws std::runtime_error when it can't be made.
    explicit TempDir(std::string_view prefix = "zorvik-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace zorvik::test
