// The HTTPS step of the set-up wizard: certificates, nginx configuration, client script, reload.
//
// The call blocks until every program it runs has ended, so asynchronous callers run it on the
// blocking pool. Calls from several threads take turns: every run writes the same files.
#pragma once

#include <expected>
#include <string>

namespace corlen::commands {

// Loads the configuration, checks its `server_ip`, and then has mkcert make the local certificate
// authority and a server certificate for that address, "localhost" and "127.0.0.1"; installs them
// for nginx, publishes the root certificate, writes the nginx HTTPS configuration and the client
// set-up script (which checks the root certificate's fingerprint) and reloads nginx. Each step is
// logged at target `tavo_corlen::commands`.
//
// Fails, with the text for the user, only when the configuration cannot be loaded (its
// `user_message`), when `server_ip` is empty ("Server IP not configured. Set it in the
// infrastructure step.") or when it is not an IPv4 or IPv6 address (the validation's user text).
// A certificate that cannot be made is logged at warn level ("Setup: TLS setup skipped: ...") and
// fails the step with "Certificate generation failed: <reason>"; nothing else is done then. A
// configuration or script that cannot be written and a failed reload are each only reported.
[[nodiscard]] std::expected<void, std::string> run_tls_setup();

}  // namespace corlen::commands
