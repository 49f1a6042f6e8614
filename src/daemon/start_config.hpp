// The configuration a daemon starts with. A daemon never serves with less protection than its
// configuration asks: a file that cannot be read or parsed stops the start (defaults stand in
// only for a file that does not exist), and the refusal is said where an administrator looks.
//
// Thread safety: reads the configuration file and writes to standard error, the log and the
// system log; call it once, at the start.
#pragma once

#include <optional>

#include "config/config.hpp"

namespace corlen::daemon {

// The exit status of a start refused for its configuration: sysexits' EX_CONFIG, which systemd
// shows as "status=78/CONFIG".
inline constexpr int k_exit_config_error = 78;

struct StartConfig {
    config::CorlenConfig config;
    config::DaemonConfig settings;  // the daemon table, or `default_daemon_config` without one
};

// The configuration of `config::load_config`. When it fails, or its daemon port is one that
// `config::check_daemon_port` refuses (0): absent, after the refusal "Cannot
// start: the configuration file <path> cannot be used: <reason>" was reported
// (`report_start_failure`). Keys of the file that no setting reads are named in a warning on
// standard error and in the log (`config::unknown_keys_text`); the start goes on with their
// defaults.
[[nodiscard]] std::optional<StartConfig> read_start_config();

// Says why the daemon does not start where an administrator looks: `text` on standard error, as
// an error in the log, and in the system log (the journal under systemd, beside the manager's own
// record of the failed start; the service's standard error may go to a file of its own).
void report_start_failure(const std::string& text);

}  // namespace corlen::daemon
