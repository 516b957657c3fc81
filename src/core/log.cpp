#include "core/log.h"

#include <ctime>

#include "core/text.h"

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

// Appends `message` with its control characters escaped: C0 and DEL as
// "\n", "\r", "\t" or "\x1b", the C1 controls and the two Unicode line
// separators as "\u0085" or "\u2028". Names and texts from outside (an
// archive entry's name, an application's output) can then neither start a
// forged record nor send a terminal showing the log its commands. Everything
// else, a backslash included, is kept as it is: Windows paths stay readable.
void appendEscaped(std::string& record, std::string_view message) {
    for (std::size_t at = 0; at < message.size(); ++at) {
        const auto c = static_cast<unsigned char>(message[at]);
        const unsigned char next = at + 1 < message.size() ? static_cast<unsigned char>(message[at + 1]) : 0;
        const unsigned char third = at + 2 < message.size() ? static_cast<unsigned char>(message[at + 2]) : 0;
        if (c == '\n') {
            record += "\\n";
        } else if (c == '\r') {
            record += "\\r";
        } else if (c == '\t') {
            record += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            record += "\\x" + hexText({&c, 1});
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            record += "\\u00" + hexText({&next, 1});
            at += 1;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            record += third == 0xA8 ? "\\u2028" : "\\u2029";
            at += 2;
        } else {
            record += static_cast<char>(c);
        }
    }
}

// One whole record on one line: the header, the message with its control
// characters escaped, and a line feed. A line feed (or CR LF) that ends the
// message is the record's own and is not escaped.
std::string recordOf(std::string_view message) {
    if (message.ends_with("\r\n"))
        message.remove_suffix(2);
    else if (message.ends_with('\n'))
        message.remove_suffix(1);
    std::string record = header();
    appendEscaped(record, message);
    record += '\n';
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
