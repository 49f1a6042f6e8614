// The HTTPS step of the set-up: certificates, nginx configuration, client script, reload.
//
// The calls block until every program they run has ended, so asynchronous callers run them on
// the blocking pool. Every run writes the same files: callers hold the set-up lock, as the step
// `configure_tls` (setup/steps.hpp) does; the `setup-https` subcommand that the window's step
// runs as root does not take it again.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace corlen::setup {

// Loads the configuration, checks its `server_ip`, and then has mkcert make the local certificate
// authority and a server certificate for that address, "localhost" and "127.0.0.1"; installs them
// for nginx, publishes the root certificate, writes the nginx HTTPS configuration and the client
// set-up script (which checks the root certificate's fingerprint) and reloads nginx. Each step is
// logged at target `tavo_corlen::commands`. Writing below /etc/nginx, mkcert's installation of
// its authority into the system's trust store and the reload need root's rights: this is root's
// part, run directly by a window that runs as root and by `tavo-corlen setup-https`.
//
// On success "HTTPS set up for <address>.". Fails, with the text for the user, when the
// configuration cannot be loaded (its `user_message`), when `server_ip` is empty ("Server IP not
// configured. Set it in the infrastructure step.") or when it is not an IPv4 or IPv6 address (the
// validation's user text), or when nginx cannot be given the data directory (`tls::site_root`:
// the web front end is served from it; the validation's user text); when no certificate could be
// made ("HTTPS was not set up: <reason>", after the warning "Setup: TLS setup skipped: <reason>.
// …"; nothing further is done) and when the nginx configuration could not be written ("HTTPS was
// not set up: could not write the nginx configuration: <reason>", after the other steps ran) and
// when nginx cannot reload ("HTTPS was not set up: nginx could not reload its configuration:
// <nginx's own line>. nginx is not running: start it with 'sudo systemctl start nginx', then run
// this step again." where it does not run, else "… Check its configuration with 'sudo nginx -t'
// and mend what it names, then …"). A client script that cannot be written is only reported.
[[nodiscard]] std::expected<std::string, std::string> run_tls_setup();

// How long root's part may take through root's path, its authorisation dialog and mkcert's wait
// for the trust store included.
inline constexpr std::chrono::minutes k_https_setup_timeout{10};

// The step as the window runs it. The configuration's `server_ip` is checked first, with the
// failures of `run_tls_setup` (a configuration this account may not read with the sentence of
// `platform::unreadable_config_text`), before any rights are asked for. Then, in a process that is
// root (and on macOS, where mkcert asks for the rights it needs itself), `run_tls_setup`; in a
// person's account on Linux, this program's `setup-https` run as root through the platform's root
// path (`platform::run_subcommand_as_root`, within `timeout`), whose text is logged. Fails with
// the texts of `run_tls_setup` (as the subcommand printed them), with "Cannot determine
// executable path: <reason>", with "Could not run '<program> setup-https' as root: <reason>" when
// it could not be started, or, where root's rights cannot be had, with "Setting up HTTPS needs
// administrator rights, and this account (<account>) could not get them: an administrator runs
// 'sudo <program> setup-https' in a terminal.". In a person's account, passes without asking
// for rights when the set-up is in place already (`tls::https_in_place`), whoever ran it.
[[nodiscard]] std::expected<void, std::string> set_up_https(
    std::chrono::milliseconds timeout = k_https_setup_timeout);

// What of the set-up's hand-outs for the configured server leads nowhere yet
// (`tls::hand_out_warning`), logged as a warning; absent when all do or no server IP is
// configured.
[[nodiscard]] std::optional<std::string> https_hand_out_warning(
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(5));

}  // namespace corlen::setup
