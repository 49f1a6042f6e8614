// The `setup-https` subcommand: the set-up's HTTPS step for a terminal, and the part of the
// desktop window's step 10 that needs root's rights, which the window runs as root.
#pragma once

namespace corlen::cli_runner {

// Prints "  Setting up HTTPS for the hospital network...", runs `setup::run_tls_setup` and prints
// its text after the done mark; on failure the error line with its text, exit status 1.
void run_setup_https();

}  // namespace corlen::cli_runner
