// The launcher: opens its log, builds the Launcher, starts the self-update,
// and runs the window until it closes. Arguments are ignored.

#include "run_launcher.h"

int main() { return zorvik::runLauncher({}); }
