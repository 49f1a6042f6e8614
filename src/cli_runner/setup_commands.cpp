#include "cli_runner/setup_commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli_runner/output.hpp"
#include "setup/tls_step.hpp"

namespace corlen::cli_runner {

void run_setup_https() {
    // mkcert and nginx may take a while: the heading shows first.
    fmt::print("  Setting up HTTPS for the hospital network...\n");
    std::fflush(stdout);
    const auto done = setup::run_tls_setup();
    if (!done) {
        fail(done.error());
    }
    print_done(*done);
}

}  // namespace corlen::cli_runner
