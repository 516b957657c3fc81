#include "local_services/settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/platform.h"

namespace zorvik::local {
namespace {

using nlohmann::json;

Result<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("cannot read %s: %s", path, std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failf("cannot read %s: %s", path, std::strerror(errno));
    return bytes;
}

Result<RefuseMode> parseRefuseMode(std::string_view text) {
    if (text == "401") return RefuseMode::status401;
    if (text == "exception") return RefuseMode::exception;
    return failf("refuse mode must be 401 or exception, not \"%s\"", std::string(text));
}

Result<int> parsePort(std::string_view text) {
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        return failf("port must be a number from 0 to 65535, not \"%s\"", std::string(text));
    return port;
}

Result<std::int64_t> parseRate(std::string_view text) {
    std::int64_t rate = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (error != std::errc() || end != text.data() + text.size() || rate < 0)
        return failf("download rate must be a number of bytes a second (0: unlimited), not \"%s\"", std::string(text));
    return rate;
}

// Accepts "VERSION=PATH"; the version is everything before the first "=".
Result<Archive> parseArchiveArgument(std::string_view text) {
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size())
        return failf("--archive wants VERSION=PATH, not \"%s\"", std::string(text));
    return Archive{.version = std::string(text.substr(0, equals)),
                   .path = std::filesystem::path(text.substr(equals + 1)),
                   .releaseNotes = {},
                   .md5 = {}};
}

// Versions end up in archive file names and download addresses, so they keep
// to characters that mean nothing in either.
bool isPlainVersion(std::string_view version) {
    return !version.empty() && std::ranges::all_of(version, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '~' || c == '-';
    });
}

Result<std::string> textMember(const json& object, const char* name, const std::string& where) {
    const json& value = object.at(name);
    if (!value.is_string()) return failf("%s: \"%s\" must be text", where, name);
    return value.get<std::string>();
}

Status readAccounts(const json& list, const std::string& where, Settings& settings) {
    if (!list.is_array()) return failf("%s: \"accounts\" must be a list", where);
    for (const json& entry : list) {
        if (!entry.is_object() || !entry.contains("user") || !entry.contains("key") || entry.size() != 2)
            return failf("%s: each account must be an object with \"user\" and \"key\" only", where);
        auto user = textMember(entry, "user", where);
        if (!user) return std::unexpected(user.error());
        auto key = textMember(entry, "key", where);
        if (!key) return std::unexpected(key.error());
        settings.accounts.push_back({*user, *key});
    }
    return {};
}

Status readArchives(const json& list, const std::filesystem::path& base, const std::string& where, Settings& settings) {
    if (!list.is_array()) return failf("%s: \"archives\" must be a list", where);
    for (const json& entry : list) {
        if (!entry.is_object() || !entry.contains("version") || !entry.contains("path"))
            return failf("%s: each archive must be an object with \"version\" and \"path\"", where);
        Archive archive;
        for (const auto& [name, value] : entry.items()) {
            if (name != "version" && name != "path" && name != "release_notes")
                return failf("%s: unknown archive member \"%s\"", where, name);
            auto text = textMember(entry, name.c_str(), where);
            if (!text) return std::unexpected(text.error());
            if (name == "version") archive.version = *text;
            if (name == "path") archive.path = base / *text;
            if (name == "release_notes") archive.releaseNotes = *text;
        }
        settings.archives.push_back(std::move(archive));
    }
    return {};
}

Status readMember(const std::string& name, const json& value, const std::filesystem::path& base,
                  const std::string& where, Settings& settings) {
    if (name == "accounts") return readAccounts(value, where, settings);
    if (name == "archives") return readArchives(value, base, where, settings);
    if (name == "port") {
        if (!value.is_number_integer()) return failf("%s: \"port\" must be a whole number", where);
        auto port = parsePort(std::to_string(value.get<long long>()));
        if (!port) return failf("%s: %s", where, port.error());
        settings.port = *port;
        return {};
    }
    if (name == "download_rate") {
        if (!value.is_number_integer()) return failf("%s: \"download_rate\" must be a whole number", where);
        auto rate = parseRate(std::to_string(value.get<long long>()));
        if (!rate) return failf("%s: %s", where, rate.error());
        settings.downloadRate = *rate;
        return {};
    }
    if (name != "current" && name != "launcher_file" && name != "refuse_mode" && name != "platform")
        return failf("%s: unknown member \"%s\"", where, name);
    if (!value.is_string()) return failf("%s: \"%s\" must be text", where, name);
    auto text = value.get<std::string>();
    if (name == "current") settings.current = text;
    if (name == "launcher_file") settings.launcherFile = base / text;
    if (name == "platform") settings.platform = text;
    if (name == "refuse_mode") {
        auto mode = parseRefuseMode(text);
        if (!mode) return failf("%s: %s", where, mode.error());
        settings.refuseMode = *mode;
    }
    return {};
}

// Splits "--name=value" and "--name value"; `index` moves past what was used.
struct Option {
    std::string name;
    std::optional<std::string> value;
};

Option nextOption(std::span<const std::string> args, std::size_t& index) {
    const std::string& arg = args[index++];
    if (!arg.starts_with("--")) return {arg, std::nullopt};
    auto equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string::npos) return {arg.substr(0, equals), arg.substr(equals + 1)};
    if (arg == "--help" || index >= args.size()) return {arg, std::nullopt};
    return {arg, args[index++]};
}

constexpr std::array<std::string_view, 10> kValueOptions = {
    "--config",  "--port",          "--user",        "--key",      "--archive",
    "--current", "--launcher-file", "--refuse-mode", "--platform", "--download-rate"};

Status applyOption(const Option& option, Settings& settings, std::optional<std::string>& pendingUser) {
    const std::string& name = option.name;
    if (name == "--help" || name == "-h") {
        settings.help = true;
        return {};
    }
    if (std::ranges::find(kValueOptions, name) == kValueOptions.end()) return failf("unknown option %s", name);
    if (!option.value) return failf("%s wants a value", name);
    const std::string& value = *option.value;
    if (name == "--config") return {};
    if (name == "--port") {
        auto port = parsePort(value);
        if (!port) return std::unexpected(port.error());
        settings.port = *port;
    } else if (name == "--user") {
        if (pendingUser) return failf("--user %s has no --key", *pendingUser);
        pendingUser = value;
    } else if (name == "--key") {
        if (!pendingUser) return fail("--key must follow a --user");
        settings.accounts.push_back({*pendingUser, value});
        pendingUser.reset();
    } else if (name == "--archive") {
        auto archive = parseArchiveArgument(value);
        if (!archive) return std::unexpected(archive.error());
        settings.archives.push_back(std::move(*archive));
    } else if (name == "--current") {
        settings.current = value;
    } else if (name == "--launcher-file") {
        settings.launcherFile = value;
    } else if (name == "--refuse-mode") {
        auto mode = parseRefuseMode(value);
        if (!mode) return std::unexpected(mode.error());
        settings.refuseMode = *mode;
    } else if (name == "--platform") {
        settings.platform = value;
    } else if (name == "--download-rate") {
        auto rate = parseRate(value);
        if (!rate) return std::unexpected(rate.error());
        settings.downloadRate = *rate;
    }
    return {};
}

}  // namespace

std::string usage() {
    return R"(Usage: zorvik-local-services [options]

Plays the tracking server and the distribution service on 127.0.0.1. The
first line on standard output is one JSON object with the addresses:
{"tracking":"http://127.0.0.1:P","dist_api":"http://127.0.0.1:P/api/v1","launcher":"..."}

Options (each also as --name=value):
  --config FILE          settings file (below); read first, the options add to it
  --port N               port to listen on; 0 (the default) lets the system pick
  --user NAME --key KEY  an accepted account (repeatable, in pairs); without
                         any, the demo account "demo" / "demo-key-0001"
  --archive VERSION=PATH a version of zorvik_duradod and its zip archive (repeatable)
  --current VERSION      the current version for tag "master" (default: the last archive)
  --launcher-file PATH   served at /download/zorvik-connect-launcher.exe (else 404),
                         and PATH.sig, when there is one, at the same address + ".sig"
  --refuse-mode MODE     how POST /api refuses an unknown account: 401 (default)
                         or exception (status 200 with an "exception" object)
  --platform TEXT        the platform served (default: this build's, e.g. linux/amd64)
  --download-rate N      send archives and the launcher file at most N bytes a
                         second, so that a download can be watched (default 0: unlimited)
  --help                 this text

Settings file, every member optional; relative paths are taken from the file's folder:
{"port": 0, "accounts": [{"user": "demo", "key": "demo-key-0001"}],
 "archives": [{"version": "1.0.0", "path": "a.zip", "release_notes": "..."}],
 "current": "1.0.0", "launcher_file": "launcher", "refuse_mode": "401", "platform": "linux/amd64",
 "download_rate": 0}
)";
}

Result<Settings> readSettingsFile(const std::filesystem::path& file) {
    auto text = readWholeFile(file);
    if (!text) return std::unexpected(text.error());
    std::string where = utf8FromPath(file);
    json document = json::parse(*text, nullptr, false);
    if (document.is_discarded()) return failf("%s: not valid JSON", where);
    if (!document.is_object()) return failf("%s: must hold one JSON object", where);
    Settings settings;
    settings.platform = platform::platformText();
    std::filesystem::path base = std::filesystem::absolute(file).parent_path();
    for (const auto& [name, value] : document.items()) {
        if (auto status = readMember(name, value, base, where, settings); !status)
            return std::unexpected(status.error());
    }
    return settings;
}

Result<Settings> parseArguments(std::span<const std::string> args) {
    Settings settings;
    settings.platform = platform::platformText();
    for (std::size_t i = 0; i < args.size();) {
        Option option = nextOption(args, i);
        if (option.name != "--config" || !option.value) continue;
        auto read = readSettingsFile(*option.value);
        if (!read) return std::unexpected(read.error());
        settings = std::move(*read);
    }
    std::optional<std::string> pendingUser;
    for (std::size_t i = 0; i < args.size();) {
        if (auto status = applyOption(nextOption(args, i), settings, pendingUser); !status)
            return std::unexpected(status.error());
    }
    if (pendingUser) return failf("--user %s has no --key", *pendingUser);
    return settings;
}

Status complete(Settings& settings) {
    if (settings.accounts.empty()) settings.accounts.push_back({std::string(kDemoUser), std::string(kDemoKey)});
    for (const Account& account : settings.accounts) {
        if (account.user.empty() || account.key.empty()) return fail("an account needs a user name and a key");
    }
    std::set<std::string> versions;
    for (Archive& archive : settings.archives) {
        if (!isPlainVersion(archive.version))
            return failf("version \"%s\": use only letters, digits and . _ + ~ -", archive.version);
        if (!versions.insert(archive.version).second) return failf("version %s is given twice", archive.version);
        auto md5 = fileMd5(archive.path);
        if (!md5) return failf("archive of version %s: %s", archive.version, md5.error());
        archive.md5 = *md5;
    }
    if (settings.current.empty() && !settings.archives.empty()) settings.current = settings.archives.back().version;
    if (!settings.current.empty() && !versions.contains(settings.current))
        return failf("the current version %s has no archive", settings.current);
    if (settings.launcherFile) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(*settings.launcherFile, error))
            return failf("launcher file %s is not a readable file", *settings.launcherFile);
    }
    if (settings.platform.empty()) return fail("the platform must not be empty");
    return {};
}

Result<std::string> fileMd5(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("cannot read %s: %s", path, std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return fail("MD5 is not available");
    std::array<char, 64 * 1024> buffer;
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return failf("cannot read %s: %s", path, std::strerror(errno));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace zorvik::local
