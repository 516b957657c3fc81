#include "support/environment.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "core/text.h"

namespace zorvik::test {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) { return pathFromUtf8(text).native(); }

std::string narrow(const std::wstring& text) { return utf8FromPath(std::filesystem::path(text)); }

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

#else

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

#endif

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(environmentValue(name_)) {
    setEnvironmentValue(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnvironmentValue(name_, saved_); }

}  // namespace zorvik::test
