#pragma once

// Helpers for tests that drive real processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace zorvik::test {

// Runs a shell command line (test-made, never from input) and returns its
// standard output; nullopt when it exits non-zero.
std::optional<std::string> commandOutput(const std::string& command);

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits for the process to end; its exit status, or nullopt when it is still
// running after `limit` (it is then killed).
std::optional<int> waitForExit(const platform::Process& process,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Where tests leave screenshots and other artifacts: $ZORVIK_ARTIFACTS, else
// the current folder's "artifacts".
std::filesystem::path artifactDir();

}  // namespace zorvik::test
