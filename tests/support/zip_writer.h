#pragma once

// Makes zip archives for tests with libzip's writer.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::test {

// Entry names and contents; a name ending in "/" makes a folder entry. Files
// are recorded as Unix entries with mode 0755, folders 0755.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes the archive at `path`; throws std::runtime_error on failure.
void writeZip(const std::filesystem::path& path, const ZipEntries& entries);

}  // namespace zorvik::test
