// Small helpers over GLib and GTK for the window layer.
//
// Thread safety: `run_on_main_thread` may be called from any thread; everything else only on the
// main thread, which runs the GTK event loop.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>

#include <gtk/gtk.h>

#include "desktop/page_operations.hpp"

namespace corlen::desktop {

// Runs `job` on the main thread at its next turn of the event loop. GTK and WebKit objects are
// touched only there.
void run_on_main_thread(std::move_only_function<void()> job);

enum class DialogButtons {
    ok,         // a message: the answer is always true
    yes_no,     // a question: true for Yes
    ok_cancel,  // a confirmation: true for OK
};

// Shows a modal message dialog over `parent` without blocking the event loop, and calls `done`
// with the answer once it is closed.
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                         DialogButtons buttons, std::move_only_function<void(bool)> done);

enum class FileDialog { open, save };

// Shows a file chooser over `parent`, offering `filters` in order (the first one chosen) when
// there are any; `done` gets the chosen path, or an empty text when the person cancelled.
void show_file_dialog(GtkWindow* parent, FileDialog kind, const std::string& title,
                      std::span<const FileFilter> filters,
                      std::move_only_function<void(std::string)> done);

// Hands `address` to the system's default handler; the reason when that fails.
std::expected<void, std::string> open_with_system(const std::string& address);

}  // namespace corlen::desktop
