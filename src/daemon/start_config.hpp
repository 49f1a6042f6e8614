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

// The configuration of `config::load_config`. When it fails: absent, after the refusal "Cannot
// start: the configuration file <path> cannot be used: <reason>" was written to standard error,
// logged as an error and sent to the system log (the journal under systemd).
[[nodiscard]] std::optional<StartConfig> read_start_config();

}  // namespace corlen::daemon
