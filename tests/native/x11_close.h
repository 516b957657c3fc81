#pragma once

// Asks an X11 window to close as a window manager's close button does: the
// WM_DELETE_WINDOW message of the WM_PROTOCOLS convention. Kept apart from
// the tests, since Xlib's headers define macros (Status, None, Bool) that
// would clash with their names.

namespace zorvik::test {

// Sends the request to `window` on $DISPLAY; false when no display opens.
bool askWindowToClose(unsigned long window);

}  // namespace zorvik::test
