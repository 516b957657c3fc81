// Removing a folder tree on Windows, and the long form of paths. libstdc++'s
// remove_all takes a junction or a directory link for the folder it points
// to (its lstat is stat there) and empties it; here a reparse point is
// removed itself, and never entered.

#include <windows.h>

#include <optional>
#include <vector>

#include "core/text.h"
#include "platform/file.h"
#include "platform/long_path.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

Error removeFailure(const fs::path& shown, DWORD code) {
    return Error(ErrorKind::file_system, sprintf("remove %s: %s", shown, systemErrorText(static_cast<int>(code))));
}

bool isGone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Removes one entry whose attributes are known; `shown` names it in
// messages, `path` is its long form.
void removeEntry(const fs::path& path, const fs::path& shown, DWORD attributes, std::optional<Error>& first) {
    auto keep = [&](DWORD code) {
        if (!isGone(code) && !first) first = removeFailure(shown, code);
    };
    // A read-only entry refuses deletion; the tree goes all the same.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A junction or a directory link goes with RemoveDirectoryW, a file
        // link with DeleteFileW: both remove the link, not its target.
        if (!(folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) keep(GetLastError());
        return;
    }
    if (!folder) {
        if (!DeleteFileW(path.c_str())) keep(GetLastError());
        return;
    }
    struct Entry {
        std::wstring name;
        DWORD attributes;
    };
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        keep(GetLastError());
    } else {
        do {
            const std::wstring_view name = found.cFileName;
            if (name != L"." && name != L"..") entries.push_back({std::wstring(name), found.dwFileAttributes});
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    for (const Entry& entry : entries) removeEntry(path / entry.name, shown / entry.name, entry.attributes, first);
    if (!RemoveDirectoryW(path.c_str())) keep(GetLastError());
}

}  // namespace

fs::path systemPath(const fs::path& path) {
    // A relative path stays as it is: it may name a device ("NUL"), which
    // the long form would turn into a file of that name.
    if (!path.is_absolute()) return path;
    return fs::path(longPathForm<wchar_t>(path.native()));
}

Status hideFile(const fs::path& path) {
    const fs::path long_form = systemPath(path);
    const DWORD attributes = GetFileAttributesW(long_form.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !SetFileAttributesW(long_form.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN))
        return fail(ErrorKind::file_system,
                    sprintf("hide %s: %s", path, systemErrorText(static_cast<int>(GetLastError()))));
    return {};
}

fs::path longFileNames(const fs::path& path) {
    const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return path;
    std::wstring buffer(size, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), buffer.data(), size);
    if (length == 0 || length >= size) return path;
    buffer.resize(length);
    return fs::path(buffer);
}

Status removeTree(const fs::path& path) {
    const fs::path long_form = systemPath(path);
    const DWORD attributes = GetFileAttributesW(long_form.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (isGone(code)) return {};
        return std::unexpected(removeFailure(path, code));
    }
    std::optional<Error> first;
    removeEntry(long_form, path, attributes, first);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace zorvik::platform
