#pragma once

// The end of the user's session (signing out, shutting down), which ends the
// process wherever it is once the system's grace runs out.

#include <chrono>

#include "launcher/launcher.h"

namespace zorvik {

// How long the end of a session waits for the work under way: long enough
// for a swap of the installation's folders or a replacement of the
// executable, short enough that the system does not give up on us first.
inline constexpr std::chrono::milliseconds kSessionEndWait = std::chrono::seconds(20);

// Stops what can stop (a download) and waits, at most `limit`, until an
// update under way has left the installation whole and a self-update has
// finished its replacement; the log says what happened, and is flushed.
// Returns whether everything finished in time.
bool finishBeforeSessionEnd(Launcher& launcher, std::chrono::milliseconds limit = kSessionEndWait);

}  // namespace zorvik
