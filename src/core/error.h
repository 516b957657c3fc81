#pragma once

// Expected failures are values: an Error carries the whole message text and a
// small kind, and operations return Result<T> or Status. Layers wrap an error
// at most once, with their own printf-style prefix ("failed to download: %s");
// a wrapped error keeps the kind of the error it wraps, so that callers decide
// by kind and never by matching text.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace zorvik {

enum class ErrorKind {
    // Nothing more precise is known.
    other,
    // A wait ran out: a connection, a stalled transfer, a sign-in.
    timeout,
    // The peer answered, and the answer was no (an HTTP status other than the one wanted).
    refused,
    // The peer could not be reached or the connection broke.
    network,
    // What arrived (from a server, a file or the page) is not what it must be.
    bad_data,
    // The local file system refused or failed.
    file_system,
    // The local file system has no room left.
    disk_full,
    // The operation was stopped on purpose.
    cancelled,
};

// "time-out", "refused", ...: for log lines and test messages.
constexpr std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::timeout:
            return "time-out";
        case ErrorKind::refused:
            return "refused";
        case ErrorKind::network:
            return "network";
        case ErrorKind::bad_data:
            return "bad data";
        case ErrorKind::file_system:
            return "file system";
        case ErrorKind::disk_full:
            return "disk full";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::other:
            break;
    }
    return "other";
}

class Error {
public:
    explicit Error(std::string text, ErrorKind kind = ErrorKind::other) : text_(std::move(text)), kind_(kind) {}
    Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

    const std::string& text() const { return text_; }
    ErrorKind kind() const { return kind_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
    ErrorKind kind_;
};

// A value or the Error that kept it from being made. Marked [[nodiscard]] so
// that no failure is dropped without a word: a deliberate ignore is written
// `(void)call();` with the reason beside it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};

// Success, or the Error that kept an operation from succeeding.
class [[nodiscard]] Status : public std::expected<void, Error> {
public:
    using std::expected<void, Error>::expected;
};

// Makes a failed Result or Status from a message text.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(std::in_place, std::move(text)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(std::in_place, kind, std::move(text));
}

// Arguments of printf-style formats: an Error gives its text to "%s", a path
// its UTF-8 text (never the system code page's).
template <typename T>
decltype(auto) formatArg(const T& value) {
    if constexpr (std::is_same_v<T, Error>) {
        return std::string_view(value.text());
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        std::u8string text = value.u8string();
        return std::string(text.begin(), text.end());
    } else {
        return (value);
    }
}

// printf-style formatting with arguments already packed; one copy of fmt's
// printf engine serves the whole program (an instantiation per caller would
// put a copy of its float formatting in every object file).
std::string vsprintf(std::string_view format, fmt::printf_args args);

// printf-style formatting; "%s" of an Error gives its text.
template <typename... Args>
std::string sprintf(std::string_view format, const Args&... args) {
    return zorvik::vsprintf(format, fmt::make_printf_args(formatArg(args)...));
}

// The kind of the first Error among `args`, else ErrorKind::other.
template <typename... Args>
ErrorKind kindOfFirstError(const Args&... args) {
    ErrorKind kind = ErrorKind::other;
    bool found = false;
    auto visit = [&](const auto& arg) {
        if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, Error>) {
            if (!found) kind = arg.kind(), found = true;
        }
    };
    (visit(args), ...);
    return kind;
}

// Makes a failed Result or Status from a printf-style format. When an Error is
// among the arguments (a wrapped cause), the new error takes its kind.
template <typename... Args>
std::unexpected<Error> failf(std::string_view format, const Args&... args) {
    return fail(kindOfFirstError(args...), sprintf(format, args...));
}

// The same with an explicit kind.
template <typename... Args>
std::unexpected<Error> failf(ErrorKind kind, std::string_view format, const Args&... args) {
    return fail(kind, sprintf(format, args...));
}

}  // namespace zorvik

template <>
struct fmt::formatter<zorvik::Error> : fmt::formatter<std::string_view> {
    auto format(const zorvik::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
