// The one window of the desktop application, in the window module: a GTK window holding the web
// view that shows the program's pages from its own scheme, the page's bridge channel, the native
// dialogs in place of the page's alert and confirm prompts, and the link opener. What the page's
// calls mean, the files and the address rules are the program's, reached through the host table.
//
// Thread safety: main thread only; the window table's `reply` and `emit_event` excepted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/window_module.h"

namespace corlen::desktop {

class Window {
  public:
    // Creates the window from the host's settings (`host` must outlive it), attaches it to the
    // host, shows it and, once the page is kept off the network (page_network.hpp), loads the
    // entry page; when the network cannot be closed it logs why and shows no page. Closing the
    // window quits the GTK event loop.
    explicit Window(const corlen_window_host& host);
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // Detaches from the host first.
    ~Window();

  private:
    void load_entry_page();

    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);

    // The functions of the table handed to the host, each with this window as `self`.
    static void set_title(void* self, const char* title);
    static void show_dialog(void* self, int kind, const char* title, const char* message,
                            corlen_dialog_done done, void* data);
    static void emit_event(void* self, const char* event, const char* payload);

    // Constant after construction. The window and the view are GTK's; the manager is held, as
    // the channel is unregistered after the view is gone.
    const corlen_window_host& m_host;
    corlen_window m_table;
    GtkWidget* m_window = nullptr;  // null once GTK destroyed it
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_manager = nullptr;
    gulong m_handler_id = 0;
    GCancellable* m_cancel = nullptr;  // the pending compilation of the content rule
};

}  // namespace corlen::desktop
