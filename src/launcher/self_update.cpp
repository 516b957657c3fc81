#include "launcher/launcher.h"

namespace zorvik {

void Launcher::DoLauncherUpdate() {}

Status Launcher::doLauncherUpdate(const std::string&) { return fail("not available yet"); }

}  // namespace zorvik
