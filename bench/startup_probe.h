#pragma once

// The start-up benchmark's instruments, built into zorvik-startup-probe only
// (never into the launcher): they note when each phase of start-up is reached
// and end the process once the page has painted its sign-in form.

#include "launcher/launcher.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace zorvik::startup_probe {

// The start-up hook (StartupHooks::before_window), called before the window exists (its time is the phase "main").
// Answers Launcher.GetState through `launcher` as the launcher does, adds a watcher of the page's sign-in form in front
// of the page's script in `settings`, and watches the window and the view. When the form has been painted it prints one
// "phase NAME SECONDS" line per phase (wall-clock time), "hwm KIB" (the peak resident memory when GetState was
// answered) and ends the process with status 0; when a phase never comes it prints what it saw and ends with status 1
// after 30 seconds. With ZORVIK_PROBE_PAGE_COPY set to a file name, it also writes the page's document there as it
// stands when the form has entered it (its scripts are not part of it); the benchmark shows that copy in the bare
// window.
void install(shell::Runtime& runtime, Launcher& launcher, shell::WindowSettings& settings);

}  // namespace zorvik::startup_probe
