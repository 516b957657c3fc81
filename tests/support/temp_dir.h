#pragma once

// A fresh folder for one test, removed with everything in it at the end, and
// a home of its own for the platform's per-user folders.

#include <filesystem>
#include <memory>
#include <optional>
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

// Points the platform's per-user folders into a fresh TempDir for the
// lifetime of the object, restoring them afterwards. On Linux these are the
// variables HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR. On Windows they
// are USERPROFILE, TMP and TEMP, and the LocalAppData known folder, which
// only the registry of the user's shell folders moves: ScopedHome changes it
// under Wine alone, whose registry belongs to the tests' own prefix, and
// throws std::runtime_error on Windows itself rather than touch a real
// profile. Tests that use it run one at a time.
class ScopedHome {
public:
    // `prefix` names the folder (UTF-8), so that tests can give the user's
    // folders names outside ASCII.
    explicit ScopedHome(std::string_view prefix = "zorvik-test-");
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const TempDir& dir() const { return dir_; }
    // Where userDataDir() leads: XDG_DATA_HOME, or LocalAppData.
    std::filesystem::path dataHome() const { return dir_ / "data"; }
    // Where cacheDir() leads: XDG_CACHE_HOME on Linux; on Windows the
    // temporary folder, which holds the cache there.
    std::filesystem::path cacheHome() const;
    // Where tempDir() leads: TMPDIR, or TMP and TEMP.
    std::filesystem::path tmp() const { return dir_ / "tmp"; }

private:
    struct Saved;
    TempDir dir_;
    std::unique_ptr<Saved> saved_;
};

// Sets or unsets (nullopt) an environment variable for one scope; name and
// value are UTF-8.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// The value of an environment variable (UTF-8), nullopt when it is unset.
std::optional<std::string> environmentValue(const std::string& name);

// Sets (or unsets, for nullopt) an environment variable; name and value are UTF-8.
void setEnvironmentValue(const std::string& name, const std::optional<std::string>& value);

// Whether the tests run under Wine (always false on Linux).
bool underWine();

// Reads a whole file as bytes; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);

// Writes bytes to a file, replacing it, and makes the folders it needs; a
// file that can't be written is a test failure.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zorvik::test
