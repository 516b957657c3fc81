#include "platform/file_names.h"

namespace zorvik::platform {

// Linux names are bytes: only '/' and NUL mean anything, and two names that
// differ in a byte are two files.

bool backslashSeparatesSegments() { return false; }

bool colonNamesDriveOrStream() { return false; }

bool doubleSlashNamesNetworkShare() { return false; }

bool namesIgnoreCaseAndReserveDevices() { return false; }

}  // namespace zorvik::platform
