#pragma once

// Expected failures are values: an Error carries the whole message text, and
// operations return Result<T> or Status. Layers wrap an error at most once,
// with their own printf-style prefix ("failed to download: %s").

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace zorvik {

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// Makes a failed Result or Status from a message text.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(std::in_place, std::move(text)); }

// Arguments of printf-style formats: an Error gives its text to "%s".
template <typename T>
decltype(auto) formatArg(const T& value) {
    if constexpr (std::is_same_v<T, Error>) {
        return std::string_view(value.text());
    } else {
        return (value);
    }
}

// printf-style formatting; "%s" of an Error gives its text.
template <typename... Args>
std::string sprintf(std::string_view format, const Args&... args) {
    return fmt::sprintf(format, formatArg(args)...);
}

// Makes a failed Result or Status from a printf-style format.
template <typename... Args>
std::unexpected<Error> failf(std::string_view format, const Args&... args) {
    return fail(sprintf(format, args...));
}

}  // namespace zorvik

template <>
struct fmt::formatter<zorvik::Error> : fmt::formatter<std::string_view> {
    auto format(const zorvik::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
