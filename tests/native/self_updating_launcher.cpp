// The launcher as shipped, except that it updates itself from the loopback
// address that the native self-update test serves, checked with the tests'
// public key.

#include "build_config.h"
#include "run_launcher.h"

int main() {
    zorvik::StartupHooks hooks;
    hooks.options = [](zorvik::LauncherOptions& options) {
        options.launcher_download_url = ZORVIK_TEST_LAUNCHER_DOWNLOAD_URL;
        options.launcher_public_key = zorvik::build::kLauncherPublicKey;
    };
    return zorvik::runLauncher(hooks);
}
