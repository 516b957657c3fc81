#pragma once

// A home of its own for the platform's per-user folders, for one test.

#include <filesystem>
#include <memory>
#include <string_view>

#include "support/temp_dir.h"

namespace zorvik::test {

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
    // folders names outside ASCII. Like the TempDir it holds, a ScopedHome
    // is neither copied nor moved.
    explicit ScopedHome(std::string_view prefix = "zorvik-test-");
    ~ScopedHome();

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

}  // namespace zorvik::test
