#include "core/log.h"

#include <ctime>

namespace zorvik::log {
namespace {

// The process-wide log's file. Never closed before the process ends.
Stream& logFile() {
    static auto* file = new Stream();
    return *file;
}

// Leaked on purpose: threads may still log while static destructors run.
Logger& processLogger() {
    static auto* logger = new Logger(stdout, nullptr);
    return *logger;
}

void writeAll(std::FILE* stream, const std::string& record) {
    if (stream == nullptr) return;
    std::fwrite(record.data(), 1, record.size(), stream);
    std::fflush(stream);
}

}  // namespace

std::string header() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
}

namespace {

// One whole record: the header, the message and its line feed.
std::string recordOf(std::string_view message) {
    std::string record = header();
    record += message;
    if (record.back() != '\n') record += '\n';
    return record;
}

}  // namespace

void Logger::write(std::string_view message) {
    const std::string record = recordOf(message);
    std::lock_guard lock(mutex_);
    writeAll(out_, record);
    writeAll(file_, record);
}

void useFile(Stream file) {
    // Records go to the new file before the old one (a test's) closes.
    redirect(stdout, file.get());
    logFile() = std::move(file);
}

void Logger::writeConsole(std::string_view message) {
    const std::string record = recordOf(message);
    std::lock_guard lock(mutex_);
    writeAll(out_, record);
}

void Logger::redirect(std::FILE* out, std::FILE* file) {
    std::lock_guard lock(mutex_);
    out_ = out;
    file_ = file;
}

void redirect(std::FILE* out, std::FILE* file) { processLogger().redirect(out, file); }

void flush() {
    std::fflush(stdout);
    if (logFile()) std::fflush(logFile().get());
}

void write(std::string_view message) { processLogger().write(message); }

void console(std::string_view message) { processLogger().writeConsole(message); }

}  // namespace zorvik::log
