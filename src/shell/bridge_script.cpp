#include "shell/bridge_js.h"
#include "shell/window.h"

namespace zorvik::shell {

std::string_view bridgeScript() { return bridge::script(); }

}  // namespace zorvik::shell
