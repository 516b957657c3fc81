#include "launcher/launcher.h"

namespace zorvik {

Status Launcher::Login(std::string) { return fail("not available yet"); }
Status Launcher::LoginWithCredentials(std::string, std::string, std::string) { return fail("not available yet"); }
bool Launcher::SilentLogin() { return false; }
Status Launcher::Update() { return fail("not available yet"); }
Status Launcher::Run() { return fail("not available yet"); }
Result<platform::Process> Launcher::RunDuradod() { return fail("not available yet"); }

}  // namespace zorvik
