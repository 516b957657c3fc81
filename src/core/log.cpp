#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zorvik::log {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The process-wide log's file. Never closed before the process ends.
std::unique_ptr<std::FILE, FileCloser>& logFile() {
    static auto* file = new std::unique_ptr<std::FILE, FileCloser>();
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
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
}

void Logger::write(std::string_view message) {
    std::string record = header();
    record += message;
    if (record.back() != '\n') record += '\n';
    std::lock_guard lock(mutex_);
    writeAll(out_, record);
    writeAll(file_, record);
}

Status open(const std::filesystem::path& path) {
    // "a" appends every write at the end and never truncates; fopen creates
    // the file with 0666 less the umask.
#ifdef _WIN32
    // The wide form: a narrow name would be read in the system's code page.
    // Binary, so that the records' line feeds are written as they are, as on
    // Linux.
    std::FILE* file = ::_wfopen(path.c_str(), L"a+b");
#else
    // Close-on-exec ("e"): the managed application and the browser that the
    // launcher starts must not hold the log open.
    std::FILE* file = std::fopen(path.c_str(), "a+e");
#endif
    if (file == nullptr) return failf(ErrorKind::file_system, "open %s: %s", path, std::strerror(errno));
    logFile().reset(file);
    redirect(stdout, file);
    return {};
}

void Logger::writeConsole(std::string_view message) {
    std::string record = header();
    record += message;
    if (record.back() != '\n') record += '\n';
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
