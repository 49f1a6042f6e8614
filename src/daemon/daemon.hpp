// The daemon mode: the HTTP API and the background loops, from start-up to a graceful shutdown
// on Ctrl-C or SIGTERM.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "daemon/http/server.hpp"
#include "daemon/loops/loop.hpp"
#include "infra/runtime.hpp"

namespace corlen::daemon {

// A background loop: started once on the daemon's loop host, never awaited; it ends with the
// daemon.
struct BackgroundLoop {
    std::string_view name;
    std::function<void(LoopHost&)> start;
};

// The loops of a daemon started with `config` and its settled `daemon` table, in the order they
// start: backup scheduler (with the table's schedule), status reporter (only with telemetry on
// and a non-zero interval), remote-command listener, inbox poller, watchdog, LAN binary-log loop
// (every `interval_hours` of the schedule, at least every hour).
[[nodiscard]] std::vector<BackgroundLoop> background_loops(const config::CorlenConfig& config,
                                                           const config::DaemonConfig& daemon);

// Reads the configuration once (`read_start_config`: defaults only when there is no file), starts
// the loops, serves the HTTP API on 0.0.0.0 at the configured port until Ctrl-C or SIGTERM, then
// drains within `limits.drain`. Returns the process's exit status: 0 after serving, 1 when the
// port could not be bound, `k_exit_config_error` when the configuration file cannot be read or
// parsed (nothing started). No loop starts a pass after it returns; passes and handlers still
// running are left to end with the process. Never ends the process itself.
[[nodiscard]] int run_daemon(infra::Runtime& runtime, const ServerLimits& limits = {});

}  // namespace corlen::daemon
