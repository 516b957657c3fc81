#pragma once

// Captures the process-wide log in a temporary file for the lifetime of the
// object, and restores standard output as its destination afterwards.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zorvik::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;
    // The messages logged so far, headers removed, one per record line.
    std::vector<std::string> lines() const;
    // Waits (up to `limit`) until `done(text())` holds; returns whether it did.
    bool waitFor(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    std::FILE* file_;
};

}  // namespace zorvik::test
