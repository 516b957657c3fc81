#pragma once

// Whole files and folder listings as tests read and write them.

#include <filesystem>
#include <string>
#include <vector>

namespace zorvik::test {

// Reads a whole file as bytes; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);

// Writes bytes to a file, replacing it, and makes the folders it needs; a
// file that can't be written is a test failure.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The names (UTF-8) of the entries in a folder, sorted; empty when the
// folder doesn't exist.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace zorvik::test
