// What the HTTPS set-up hands out, checked from this machine: whether its work is in place, and
// whether the addresses the window gives client machines lead anywhere.
//
// Reads files any account may read and asks over the network; changes nothing. Blocking, keeps no
// state, safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tls/server_ip.hpp"
#include "tls/texts.hpp"

namespace corlen::tls {

// How long each address may take to answer.
inline constexpr std::chrono::seconds k_hand_out_probe_timeout{5};

// The HTTPS set-up for `ip` is in place: the server's certificate and key installed, the nginx
// HTTPS configuration holding exactly `nginx_https_config` for `ip` and `site_root`, and
// something answering HTTP on port 443 of the loopback address (nginx, which answers a plain
// request on its TLS port too). Whoever ran it.
[[nodiscard]] bool https_in_place(
    const ServerIp& ip, const SiteRoot& site_root,
    std::chrono::milliseconds probe_timeout = k_hand_out_probe_timeout);

// What of the set-up's hand-outs leads nowhere yet, as sentences for the person at the screen,
// or absent when all do:
// - no "index.html" in `site_root`: "The web front end is not in <dir> yet (no index.html), so
//   https://<host>/ answers with an error: its build goes there; none of the set-up's steps
//   places it.";
// - nothing answers on port 81 of `ip`: "Nothing answers on port 81 of this server, so client
//   machines cannot download the root certificate from <address> yet: a service of the
//   hospital's Compose file that serves <publication> on port 81 provides it; until then copy
//   tavo-root-ca.crt and tavo-secure-setup.bat from there to the client machines.";
// - port 81 answers, but not the root certificate: "Port 81 of this server answers <address>
//   with HTTP <status>, not the root certificate: it must serve <publication>; until then copy
//   …" as above.
// Port 81 is only asked: it belongs to whatever of the hospital's deployment publishes it.
[[nodiscard]] std::optional<std::string> hand_out_warning(
    const ServerIp& ip, const SiteRoot& site_root, const std::filesystem::path& publication,
    std::chrono::milliseconds probe_timeout = k_hand_out_probe_timeout);

}  // namespace corlen::tls
