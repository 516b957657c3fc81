#pragma once

// What differs between the systems in the failures and files that tests
// look at, in one place: the system's words for each failure (as
// platform::systemErrorText gives them) and the program the tests start.

#include <filesystem>
#include <string>

namespace zorvik::test {

// Opening a file that does not exist (ENOENT, ERROR_FILE_NOT_FOUND).
std::string noSuchFileText();

// Opening a file in a folder that does not exist (ENOENT, ERROR_PATH_NOT_FOUND).
std::string noSuchFolderText();

// Opening a file below something that is a file, not a folder (ENOTDIR; on
// Windows ERROR_PATH_NOT_FOUND).
std::string notAFolderText();

// Opening a folder as a file to write it, or renaming a file over a folder
// (EISDIR; on Windows ERROR_ACCESS_DENIED).
std::string isAFolderText();

// Creating a file that already exists exclusively (EEXIST, ERROR_FILE_EXISTS).
std::string alreadyExistsText();

// Putting a folder in place of a folder that holds something (ENOTEMPTY,
// ERROR_DIR_NOT_EMPTY).
std::string folderNotEmptyText();

// `text` as a program writes it to a text stream (standard output) on this
// system: each line feed becomes CR LF on Windows.
std::string textLines(std::string text);

// A path's text as messages give it: UTF-8, with the system's separators.
std::string shown(const std::filesystem::path& path);

// The tests' child program (tests/child): it runs the commands it is given.
std::filesystem::path childProgram();

// The version of the launcher the tests stand for (the project's), and a
// newer one that the published launcher below carries.
inline constexpr const char* kRunningVersion = ZORVIK_TEST_RUNNING_VERSION;
inline constexpr const char* kPublishedVersion = ZORVIK_TEST_PUBLISHED_VERSION;
// The child program built as a published launcher: it carries the launcher
// version kPublishedVersion (an ELF note, or a version resource on Windows).
std::filesystem::path publishedLauncher();

// The executable's file name on this system: `name`, or `name`.exe.
std::string executableName(const std::string& name);

}  // namespace zorvik::test
