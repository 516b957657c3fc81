#pragma once

// What the characters of a file name mean to this system, where the systems
// differ: the rules that an archive's entry names and a version text meet
// before either becomes part of a path.

#include <string_view>

namespace zorvik::platform {

// Whether a backslash separates a path's segments as a slash does (Windows).
bool backslashSeparatesSegments();

// Whether a colon in a name leads elsewhere than the folder it is joined to:
// to a drive ("C:") or to a stream of the file named before it
// ("name:stream") (Windows).
bool colonNamesDriveOrStream();

// Whether a path that starts with exactly two slashes names a network share
// ("//server/share"), whose root keeps both of them (Windows).
bool doubleSlashNamesNetworkShare();

// Whether two names spelt differently can be one file, and a name can be a
// device: Windows compares names without regard to case or to trailing dots
// and spaces, and keeps device names (CON, NUL, COM1, ...) for itself.
bool namesIgnoreCaseAndReserveDevices();

// Whether `text` holds a character that ends a path's segment here: a slash
// or NUL everywhere, a backslash or a colon where they separate segments or
// name a drive or stream.
bool holdsPathSeparator(std::string_view text);

}  // namespace zorvik::platform
