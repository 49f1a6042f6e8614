// The rules the configuration's values hold to, whoever writes them: the desktop's save, the
// adoption of a running deployment, the set-up steps, the daemon's routes. `write_config`,
// `update_config` and `rewrite_config` apply them to every value a write brings in, and the
// places where the hospital code becomes a name (object keys, folders, document paths) check it
// again there, for a file written by hand or by an older version.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"

namespace corlen::config {

// The hospital code names the hospital's folder in the backup bucket and on the LAN share and its
// cloud document, and is written into comments and shown on screens, so it must stay one plain
// name that reads the same to every reader. Fails with `Validation` "Hospital code "<code>" cannot
// be used: <rule>" (the code escaped), the rule being:
// - "it must not start with ".", be of the form __name__, or hold "/", "\" or a control
//   character" (C0, DEL and C1 controls, NEL among them);
// - "it must be UTF-8 text";
// - "it must not hold a character that breaks a line or hides text": U+2028, U+2029, the format
//   characters (bidirectional controls, zero-width characters, the byte order mark, soft hyphen,
//   tag characters), variation selectors, the combining grapheme joiner, Hangul fillers,
//   noncharacters;
// - "it must not start or end with a blank" (any Unicode space);
// - "it must be at most 64 characters long" (code points).
// The empty code ("not configured") passes.
[[nodiscard]] error::Result<void> check_hospital_code(std::string_view code);

// The configured code where it is about to become a name: fails with `InvalidConfig` "Hospital
// code is not set. Configure it in Settings." for the empty code, and with `InvalidConfig`
// carrying the text of `check_hospital_code` for a code that rule refuses.
[[nodiscard]] error::Result<void> require_hospital_code(std::string_view code);

// `Validation` "Server IP must be an IPv4 or IPv6 address such as 192.168.1.20, not "<text>"" (the
// text escaped).
[[nodiscard]] error::AppError server_ip_error(std::string_view text);

// The server IP goes into certificates, nginx's configuration and a script client machines run,
// so it must be an IPv4 or IPv6 literal. Fails with `server_ip_error`; the empty text ("not
// configured") passes.
[[nodiscard]] error::Result<void> check_server_ip(std::string_view text);

// The window sets the hospital code once, since it names the hospital's cloud documents and
// backups: fails with `Validation` ("Hospital code is already set to "<code>" and cannot be
// changed") when `stored` has a code and `next` another (or none).
[[nodiscard]] error::Result<void> check_hospital_code_kept(
    const std::optional<CorlenConfig>& stored, const CorlenConfig& next);

// Port 0 would have the daemon listen on a port the system picks, where nobody finds it: fails
// with `Validation` ("API port must be between 1 and 65535").
[[nodiscard]] error::Result<void> check_daemon_port(std::uint16_t port);

// Fails with `Validation` for the first value of `next` that differs from `stored` (every value,
// when there is no stored record) and that a later step could not use:
// - a hospital code `check_hospital_code` refuses;
// - a server IP `check_server_ip` refuses;
// - a MySQL or daemon API port of 0;
// - a scheduled backup type other than "full" or "partial" (the text shortened to 64 bytes);
// - a daily backup time that the daemon's scheduler cannot read;
// - scheduled backups on with neither a daily time nor an interval of at least one hour.
// A value stored before and left unchanged is not checked, so it never blocks other edits.
[[nodiscard]] error::Result<void> check_new_values(const std::optional<CorlenConfig>& stored,
                                                   const CorlenConfig& next);

}  // namespace corlen::config
