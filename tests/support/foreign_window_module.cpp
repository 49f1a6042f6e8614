// A stand-in for the window module of another build of the program: the same entry symbol with
// another build id. The program must refuse it without calling into it.
#include <cstdlib>

#include "desktop/window_module.h"

namespace {

int run(const corlen_window_host* /*host*/) {
    std::abort();
}

constexpr corlen_window_module k_module{.build_id = "another-build", .run = run};

}  // namespace

extern "C" __attribute__((visibility("default"))) const corlen_window_module* corlen_window_entry(
    void) {
    return &k_module;
}
