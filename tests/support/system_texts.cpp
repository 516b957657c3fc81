#include "support/system_texts.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include "core/text.h"
#include "platform/file.h"

namespace zorvik::test {

#ifdef _WIN32

std::string noSuchFileText() { return platform::systemErrorText(ERROR_FILE_NOT_FOUND); }
std::string noSuchFolderText() { return platform::systemErrorText(ERROR_PATH_NOT_FOUND); }
std::string notAFolderText() { return platform::systemErrorText(ERROR_PATH_NOT_FOUND); }
std::string isAFolderText() { return platform::systemErrorText(ERROR_ACCESS_DENIED); }
std::string alreadyExistsText() { return platform::systemErrorText(ERROR_FILE_EXISTS); }
std::string folderNotEmptyText() { return platform::systemErrorText(ERROR_DIR_NOT_EMPTY); }
std::string executableName(const std::string& name) { return name + ".exe"; }

#else

std::string noSuchFileText() { return platform::systemErrorText(ENOENT); }
std::string noSuchFolderText() { return platform::systemErrorText(ENOENT); }
std::string notAFolderText() { return platform::systemErrorText(ENOTDIR); }
std::string isAFolderText() { return platform::systemErrorText(EISDIR); }
std::string alreadyExistsText() { return platform::systemErrorText(EEXIST); }
std::string folderNotEmptyText() { return platform::systemErrorText(ENOTEMPTY); }
std::string executableName(const std::string& name) { return name; }

#endif

std::string textLines(std::string text) {
#ifdef _WIN32
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
#endif
    return text;
}

std::string shown(const std::filesystem::path& path) { return utf8FromPath(path); }

std::filesystem::path childProgram() { return ZORVIK_TEST_CHILD_EXE; }

std::filesystem::path publishedLauncher() { return ZORVIK_TEST_PUBLISHED_EXE; }

}  // namespace zorvik::test
