// The desktop application: one window showing the embedded user interface, whose command calls
// go to the dispatcher.
#pragma once

namespace corlen::desktop {

// Builds the application context on a thread of its own, opens the window module beside the
// executable (`CORLEN_WINDOW_MODULE_FILE`, which alone loads GTK and WebKitGTK) and runs the
// window's event loop on the calling (main) thread until the window is closed. Returns the exit
// status: 0 after the window closed; 1, with the reason on standard error, when the module is
// missing, cannot be loaded or belongs to another build, or when no display can be opened.
[[nodiscard]] int run_desktop_app();

}  // namespace corlen::desktop
