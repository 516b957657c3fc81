#pragma once

// The process-wide log. Every call writes one record, one line: the local
// date and time ("2026/12/15 13:04:05 "), the message with its control
// characters escaped (a line feed inside it as "\n") and a line feed, to
// standard output and to the log file. A line feed that ends the message is
// the record's own. Records from different threads never interleave.

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zorvik::log {

// A log that writes each record to its destinations. Either may be null.
class Logger {
public:
    Logger(std::FILE* out, std::FILE* file) : out_(out), file_(file) {}

    // Writes one whole record. A failing destination never stops the other one.
    void write(std::string_view message);

    // Writes one whole record to standard output only.
    void writeConsole(std::string_view message);

    // Replaces both destinations; records under way finish on the old ones.
    void redirect(std::FILE* out, std::FILE* file);

private:
    std::mutex mutex_;
    std::FILE* out_;
    std::FILE* file_;
};

// The record header for the current local time, with its trailing space.
std::string header();

// A C stream with its owner, closed when the owner goes.
struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// Directs the process-wide log to standard output and the log file `file`
// (opened by platform::openLog), which stays open until the process ends.
void useFile(Stream file);

// Directs the process-wide log to the given destinations (tests use this).
void redirect(std::FILE* out, std::FILE* file);

// Flushes both destinations; called before the process ends.
void flush();

// Writes one record through the process-wide log.
void write(std::string_view message);

// Writes one record to standard output only: the window shell's own
// diagnostics, which are of no use in the user's log file.
void console(std::string_view message);

// Formatted form of console().
template <typename... Args>
void consolef(std::string_view format, const Args&... args) {
    console(zorvik::sprintf(format, args...));
}

// Formatted form: a printf-style format and its arguments.
template <typename... Args>
void logf(std::string_view format, const Args&... args) {
    write(zorvik::sprintf(format, args...));
}

// Values form: the values as text, joined by single spaces, then a line feed.
template <typename... Args>
void logv(const Args&... values) {
    std::string message;
    ((message += fmt::format("{}", formatArg(values)), message += ' '), ...);
    if (!message.empty())
        message.back() = '\n';
    else
        message = "\n";
    write(message);
}

}  // namespace zorvik::log

namespace zorvik {
using log::consolef;
using log::logf;
using log::logv;
}  // namespace zorvik
