#include "core/error.h"

namespace zorvik {

std::string vsprintf(std::string_view format, fmt::printf_args args) { return fmt::vsprintf(format, args); }

}  // namespace zorvik
