// The HTTPS step of the set-up: certificates, nginx configuration, client script, reload.
//
// The call blocks until every program it runs has ended, so asynchronous callers run it on the
// blocking pool. Every run writes the same files: callers hold the set-up lock, as the step
// `configure_tls` (setup/steps.hpp) does.
#pragma once

#include <expected>
#include <string>

namespace corlen::setup {

// Loads the configuration, checks its `server_ip`, and then has mkcert make the local certificate
// authority and a server certificate for that address, "localhost" and "127.0.0.1"; installs them
// for nginx, publishes the root certificate, writes the nginx HTTPS configuration and the client
// set-up script (which checks the root certificate's fingerprint) and reloads nginx. Each step is
// logged at target `tavo_corlen::commands`.
//
// Fails, with the text for the user, when the configuration cannot be loaded (its
// `user_message`), when `server_ip` is empty ("Server IP not configured. Set it in the
// infrastructure step.") or when it is not an IPv4 or IPv6 address (the validation's user text);
// when no certificate could be made ("HTTPS was not set up: <reason>", after the warning "Setup:
// TLS setup skipped: ..."; nothing further is done) and when the nginx configuration could not be
// written ("HTTPS was not set up: could not write the nginx configuration: <reason>", after the
// other steps ran). A client script that cannot be written and a failed reload are only reported.
[[nodiscard]] std::expected<void, std::string> run_tls_setup();

}  // namespace corlen::setup
