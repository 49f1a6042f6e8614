// The page's side of the window's bridge, in the program: the page's command calls go to the
// dispatcher and its window operations to the window module's window; events go to the page.
// Only pages of the application's own origin are answered. Holds no GTK or WebKit: those stay in
// the window module (window_module.h).
//
// Thread safety: `attach` and `receive` run on the window's main thread; the answers of calls and
// `emit_event` may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "commands/conventions.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/window_module.h"

namespace corlen::desktop {

class Bridge {
  public:
    // Task commands are started through `spawn`.
    explicit Bridge(TaskSpawner spawn);

    // The window the page's calls are answered in and events go to; null once it is going away.
    // The window table must stay valid until the process ends: late answers still reach it.
    void attach(const corlen_window* window);

    // One message of the page's channel: its JSON text (null when it was not JSON) from the page
    // at `page_address` (null when none). Answered through `reply` exactly once, now or when the
    // command ends.
    void receive(const char* page_address, const char* message, std::size_t size,
                 corlen_reply* reply);

    // Hands `event` with `payload` to the page's listeners; dropped while no window is attached.
    void emit_event(const std::string& event, const commands::Json& payload);

  private:
    void run_operation(const corlen_window& window, const std::string& name,
                       const commands::Json& args, Responder responder);

    // Constant after construction.
    TaskSpawner m_spawn;
    std::atomic<const corlen_window*> m_window = nullptr;
};

// What `address` is to the window: one of `corlen_address_kind`.
[[nodiscard]] corlen_address_kind classify_address(std::string_view address);

}  // namespace corlen::desktop
