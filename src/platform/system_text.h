#pragma once

// Text from the system or from other programs, made fit for the log and the
// page, which take UTF-8 only.

#include <string>
#include <string_view>

namespace zorvik::platform {

// Whether `bytes` are valid UTF-8 throughout.
bool isValidUtf8(std::string_view bytes);

// `bytes` with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view bytes);

// Text in the system's narrow encoding as UTF-8. Valid UTF-8 is kept as it
// is; on Windows anything else is read in `code_page` (0: the system's ANSI
// code page, in which other programs and, on systems that ignore the
// launcher's UTF-8 manifest setting, curl word their texts), on Linux
// invalid sequences become U+FFFD. Never fails.
std::string utf8FromSystemText(std::string_view bytes, unsigned code_page = 0);

// The UTF-8 `name` with its letters in upper case as the system's file
// names compare them: on Windows every letter, through the system's own
// table (its invariant upper case, which NTFS's table follows); on Linux,
// whose names keep their case, the ASCII letters alone.
std::string upperCaseFileName(std::string_view name);

// Makes the C library read narrow text as UTF-8 where libraries go through
// it (on Linux curl hands host names outside ASCII to libidn2 in the
// locale's encoding, which in the default "C" locale is ASCII, so that every
// such name fails). Call once at start-up, before other threads run. Does
// nothing on Windows, where curl converts UTF-8 itself.
void useUtf8Locale();

}  // namespace zorvik::platform
