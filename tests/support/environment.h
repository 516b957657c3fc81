#pragma once

// The process's environment variables as tests set and read them, and
// whether the tests run under Wine.

#include <optional>
#include <string>

namespace zorvik::test {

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

}  // namespace zorvik::test
