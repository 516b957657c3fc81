// The launcher with the start-up benchmark's instruments: it notes when each
// phase of start-up is reached and ends once the sign-in form is painted.

#include "run_launcher.h"
#include "startup_probe.h"

int main() {
    zorvik::StartupHooks hooks;
    hooks.before_window = zorvik::startup_probe::install;
    return zorvik::runLauncher(hooks);
}
