// The watchdog: every 60 s it starts again each service that is stopped, in error or unhealthy,
// and watches the host's disk use and free memory, raising one alert document in the hospital's
// "alerts" collection per episode (a service going bad, the disk filling past 80 % or 90 %,
// free memory dropping below 0.5 GB) until the episode ends.
//
// Thread safety: a `WatchdogState` belongs to one loop; the functions keep no other state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/loops/loop.hpp"

namespace corlen::daemon {

inline constexpr std::chrono::seconds k_watchdog_period{60};

// The episodes under way; empty at every daemon start.
struct WatchdogState {
    // The services alerted on and not seen running since, by the name they are started by: the
    // container name in Docker mode, the native service name in native mode.
    std::set<std::string> alerted_services;
    bool disk_alert_raised = false;  // one flag for both levels
    bool memory_alert_raised = false;
};

// The host figures the watchdog judges.
struct HostFigures {
    double disk_percent = 0;             // of all local disks
    double ram_used_gb = 0;              // 1 GB = 2^30 bytes
    std::optional<double> ram_total_gb;  // absent when it cannot be read
};

using HostMeasure = std::function<HostFigures()>;

// The host's figures now: a telemetry snapshot for the disk and the memory in use, and a new
// system query for the total memory.
[[nodiscard]] HostFigures measure_host();

// An alert document's texts.
struct WatchdogAlert {
    std::string severity;  // "warning" or "critical"
    // "service_restart", "service_down", "disk_space" or "memory"; the backup scheduler's "backup"
    std::string category;
    std::string title;
    std::string message;
    bool operator==(const WatchdogAlert&) const = default;
};

// Adds the alert to "hospital/{hospital_code}/alerts" (unacknowledged, "created_at" now) under
// an id the database chooses, and logs the outcome as `source`'s ("Watchdog alert pushed: ...").
// A failure is logged, not retried and not reported.
void push_loop_alert(std::string_view source, std::string_view hospital_code,
                     const WatchdogAlert& alert);
// The watchdog's: `push_loop_alert` with the source "Watchdog".
void push_watchdog_alert(std::string_view hospital_code, const WatchdogAlert& alert);

// What one pass did.
struct WatchdogPass {
    bool skipped = false;               // no configuration or no hospital code: nothing looked at
    std::vector<std::string> started;   // the bad services started, by name, in list order
    std::vector<WatchdogAlert> alerts;  // the alerts raised (pushed or not), in order
};

// One pass: reads the configuration, starts each bad service of the listing (raising its alert
// once per episode), then judges `measure`'s disk and memory figures against `state`, which it
// updates. Never fails.
[[nodiscard]] WatchdogPass watchdog_pass(WatchdogState& state,
                                         const HostMeasure& measure = measure_host);

// Logs the start line and starts the watchdog on `host` with an empty state; the first pass
// comes one `period` after now.
void start_watchdog(LoopHost& host, LoopClock::duration period = k_watchdog_period,
                    HostMeasure measure = measure_host);

}  // namespace corlen::daemon
