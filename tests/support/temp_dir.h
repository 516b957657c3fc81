#pragma once

// A fresh folder for one test, removed with everything in it at the end.

#include <filesystem>
#include <string>

namespace zorvik::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR into a fresh
// TempDir for the lifetime of the object, restoring them afterwards.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const TempDir& dir() const { return dir_; }
    std::filesystem::path dataHome() const { return dir_ / "data"; }
    std::filesystem::path cacheHome() const { return dir_ / "cache"; }
    std::filesystem::path tmp() const { return dir_ / "tmp"; }

private:
    TempDir dir_;
    std::string saved_[4];
    bool had_[4] = {};
};

// Reads a whole file as bytes; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);

// Writes bytes to a file, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zorvik::test
