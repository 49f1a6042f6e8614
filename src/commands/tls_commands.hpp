// The desktop's TLS commands: whether HTTPS is set up, and the client set-up script and nginx
// HTTPS configuration for the configured server IP. They write nothing and touch no program.
//
// Each loads the configuration at every call; a load failure answers its user text. None keeps
// state; each may run on any thread.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// No arguments. `tls::TlsStatus` of the configuration now.
[[nodiscard]] Answer get_tls_status(const Arguments& args);

// No arguments. The batch script of `tls::client_setup_script` for the configured server IP and
// the root certificate the HTTPS set-up published (the script checks its fingerprint). Fails with
// "server_ip not configured" for an empty IP, the user text of its refusal for one that is not an
// IP address, and the display text of the missing or unreadable root certificate.
[[nodiscard]] Answer generate_client_setup_script(const Arguments& args);

// No arguments. `tls::nginx_https_config` for the configured server IP and data directory
// (`tls::site_root`); fails as `generate_client_setup_script` for the IP, and with the user text
// of the refusal of a data directory nginx cannot be given.
[[nodiscard]] Answer generate_nginx_https_config(const Arguments& args);

}  // namespace corlen::commands
