#include "platform/file_names.h"

namespace zorvik::platform {

bool backslashSeparatesSegments() { return true; }

bool colonNamesDriveOrStream() { return true; }

bool doubleSlashNamesNetworkShare() { return true; }

bool namesIgnoreCaseAndReserveDevices() { return true; }

}  // namespace zorvik::platform
