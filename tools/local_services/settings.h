#pragma once

// What the local services serve: the accounts they accept, the versions of
// the managed application with their archives, the published launcher file
// and how refusals look. Taken from a small JSON file and from arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace zorvik::local {

struct Account {
    std::string user;
    std::string key;
};

struct Archive {
    std::string version;
    std::filesystem::path path;
    std::string releaseNotes;
    // Lowercase hexadecimal MD5 of the file when the settings were completed;
    // the distribution service takes it anew for each answer.
    std::string md5;
};

// How POST /api refuses an unknown user name or key.
enum class RefuseMode { status401, exception };

struct Settings {
    // 0 lets the system pick.
    int port = 0;
    std::vector<Account> accounts;
    // In the order given; the current version is the last unless `current`
    // names another.
    std::vector<Archive> archives;
    std::string current;
    std::optional<std::filesystem::path> launcherFile;
    RefuseMode refuseMode = RefuseMode::status401;
    // The platform text the distribution service serves.
    std::string platform;
    // Bytes a second at which archives and the published launcher are sent,
    // so that a download takes long enough to be watched; 0 sends them as
    // fast as the connection takes them.
    std::int64_t downloadRate = 0;
    bool help = false;
};

// The account used when none is configured.
inline constexpr std::string_view kDemoUser = "demo";
inline constexpr std::string_view kDemoKey = "demo-key-0001";

// The usage text printed by --help.
std::string usage();

// Reads a settings file (see usage()). Relative paths in it are taken from the
// file's folder. Fails naming the file and the member that is wrong.
Result<Settings> readSettingsFile(const std::filesystem::path& file);

// Settings from the arguments (without the program name): --config FILE is
// read first wherever it stands, then the other arguments add to it or
// override it. Fails on unknown options, missing values and unpaired --user
// and --key.
Result<Settings> parseArguments(std::span<const std::string> args);

// Checks the settings and fills in what follows from them: the demo account
// when there is none, the current version, and each archive's MD5. Fails when
// a version is given twice or holds characters that can't stand in a file
// name, when `current` names no archive, or when a file can't be read.
Status complete(Settings& settings);

// Lowercase hexadecimal MD5 of a file's bytes, read in blocks.
Result<std::string> fileMd5(const std::filesystem::path& path);

}  // namespace zorvik::local
