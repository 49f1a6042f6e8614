// The window module's entry: the one symbol the program looks up after opening the module.
#include "desktop/window_module.h"

#include <gtk/gtk.h>

#include "desktop/build_id.h"
#include "desktop/gtk_support.hpp"
#include "desktop/window.hpp"

namespace corlen::desktop {
namespace {

int run(const corlen_window_host* host) {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return CORLEN_WINDOW_NO_DISPLAY;
    }
    {
        Window window(*host);
        log(*host, CORLEN_LOG_INFO, "Window open");
        gtk_main();
    }
    return CORLEN_WINDOW_CLOSED;
}

constexpr corlen_window_module k_module{.build_id = CORLEN_BUILD_ID, .run = run};

}  // namespace
}  // namespace corlen::desktop

extern "C" __attribute__((visibility("default"))) const corlen_window_module* corlen_window_entry(
    void) {
    return &corlen::desktop::k_module;
}
