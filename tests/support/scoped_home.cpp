#include "support/scoped_home.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/environment.h"

namespace zorvik::test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// The user's shell folders: where SHGetKnownFolderPath looks first, each
// time it is asked.
constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kLocalAppData[] = L"Local AppData";

struct RegistryValue {
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

std::optional<RegistryValue> readShellFolder() {
    RegistryValue value;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, RRF_RT_ANY | RRF_NOEXPAND, &value.type, nullptr,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.bytes.resize(size);
    if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, RRF_RT_ANY | RRF_NOEXPAND, &value.type,
                     value.bytes.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.bytes.resize(size);
    return value;
}

void writeShellFolder(const std::optional<RegistryValue>& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot open the user's shell folders in the registry");
    LONG result = value ? RegSetValueExW(key, kLocalAppData, 0, value->type, value->bytes.data(),
                                         static_cast<DWORD>(value->bytes.size()))
                        : RegDeleteValueW(key, kLocalAppData);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) throw std::runtime_error("cannot set LocalAppData in the registry");
}

RegistryValue textValue(const fs::path& path) {
    const std::wstring& text = path.native();
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return RegistryValue{REG_SZ, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t))};
}

constexpr const char* kVariables[] = {"USERPROFILE", "TMP", "TEMP"};

}  // namespace

struct ScopedHome::Saved {
    std::optional<std::string> variables[std::size(kVariables)];
    std::optional<RegistryValue> local_app_data;
};

ScopedHome::ScopedHome(std::string_view prefix) : dir_(prefix), saved_(std::make_unique<Saved>()) {
    if (!underWine())
        throw std::runtime_error(
            "ScopedHome moves LocalAppData in the user's registry: it runs under Wine only, never on a real profile");
    fs::create_directories(tmp());
    for (std::size_t i = 0; i < std::size(kVariables); ++i) saved_->variables[i] = environmentValue(kVariables[i]);
    saved_->local_app_data = readShellFolder();
    setEnvironmentValue("USERPROFILE", utf8FromPath(dir_ / "home"));
    setEnvironmentValue("TMP", utf8FromPath(tmp()));
    setEnvironmentValue("TEMP", utf8FromPath(tmp()));
    writeShellFolder(textValue(dataHome()));
}

ScopedHome::~ScopedHome() {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) setEnvironmentValue(kVariables[i], saved_->variables[i]);
    try {
        writeShellFolder(saved_->local_app_data);
    } catch (const std::exception&) {
        // The prefix's next test sets its own value; nothing else reads it.
    }
}

fs::path ScopedHome::cacheHome() const { return tmp(); }

#else

namespace {
constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"};
}

struct ScopedHome::Saved {
    std::optional<std::string> variables[std::size(kVariables)];
};

ScopedHome::ScopedHome(std::string_view prefix) : dir_(prefix), saved_(std::make_unique<Saved>()) {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) saved_->variables[i] = environmentValue(kVariables[i]);
    fs::create_directories(tmp());
    setEnvironmentValue("HOME", (dir_ / "home").string());
    setEnvironmentValue("XDG_DATA_HOME", dataHome().string());
    setEnvironmentValue("XDG_CACHE_HOME", cacheHome().string());
    setEnvironmentValue("TMPDIR", tmp().string());
}

ScopedHome::~ScopedHome() {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) setEnvironmentValue(kVariables[i], saved_->variables[i]);
}

fs::path ScopedHome::cacheHome() const { return dir_ / "cache"; }

#endif

}  // namespace zorvik::test
