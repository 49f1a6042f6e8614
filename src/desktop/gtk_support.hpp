// Small helpers over GLib and GTK for the window module.
//
// Thread safety: `run_on_main_thread`, `open_with_system` and `log` may be called from any thread;
// everything else only on the main thread, which runs the GTK event loop.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "desktop/window_module.h"

namespace corlen::desktop {

// Runs `job` on the main thread at its next turn of the event loop. GTK and WebKit objects are
// touched only there.
void run_on_main_thread(std::move_only_function<void()> job);

// Shows a modal dialog of `kind` over `parent` without blocking the event loop, and calls `done`
// with the answer once it is closed: accepted (Yes, OK) for the message kinds, the chosen path
// (null when the person cancelled) for the file kinds, whose `message` holds the filters as
// `corlen_window::show_dialog` takes them.
void show_dialog(GtkWindow* parent, corlen_dialog_kind kind, const std::string& title,
                 const std::string& message,
                 std::move_only_function<void(bool accepted, const char* path)> done);

// Hands `address` to the system's default handler: 1 on success, else 0 with the reason in
// `reason` (cut to its size).
int open_with_system(const char* address, char* reason, std::size_t reason_size);

// One line of the program's log, target "tavo_corlen::desktop".
void log(const corlen_window_host& host, corlen_log_level level, const std::string& message);

}  // namespace corlen::desktop
