#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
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

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) { return pathFromUtf8(text).native(); }

std::string narrow(const std::wstring& text) { return utf8FromPath(fs::path(text)); }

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

std::optional<std::string> environmentValue(const std::string& name) {
    const std::wstring wide = widen(name);
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    value.resize(length);
    return narrow(value);
}

void setEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
    // _wputenv_s keeps the C runtime's copy (getenv) and the process
    // environment (GetEnvironmentVariableW, children) the same; an empty
    // value removes the variable.
    _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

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

std::optional<std::string> environmentValue(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

void setEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

bool underWine() { return false; }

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

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(environmentValue(name_)) {
    setEnvironmentValue(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnvironmentValue(name_, saved_); }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace zorvik::test
