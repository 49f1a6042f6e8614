// The status reporter: at a fixed period it writes the host's figures, the daemon's own state,
// the services and a summary of the backup history into the hospital's document, as four map
// fields replaced whole by one partial update; every other field of the document stays.
//
// Thread safety: no shared state; each pass loads the configuration and builds its own client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "config/time_stamp.hpp"
#include "daemon/loops/loop.hpp"
#include "firestore/document.hpp"
#include "services/service_info.hpp"
#include "telemetry/telemetry.hpp"

namespace corlen::daemon {

// The fields a report replaces, in the order of its update mask.
[[nodiscard]] std::vector<std::string> status_report_mask();

// What one report is made of.
struct StatusInputs {
    telemetry::TelemetrySnapshot snapshot;  // its figures only
    bool scheduled_backups_enabled = false;
    std::vector<config::BackupRecord> backups;  // newest first
    std::vector<services::ServiceInfo> services;
    config::UtcTime now;  // the time of the pass
    std::uint64_t uptime_seconds = 0;
    std::uint16_t port = 0;
    std::string machine_id;
};

// The four map fields "telemetry", "corlen" (with the machine's identifier under "machine_id"),
// "services" (by display name; a later service of the same name replaces an earlier one) and
// "backup_summary" (from the newest record, whatever its status), as typed values.
[[nodiscard]] firestore::Fields status_report_fields(const StatusInputs& inputs);

// What the reporter keeps from its start.
struct ReporterState {
    std::uint16_t port = 0;
    LoopClock::time_point started;  // the base of the uptime
    std::string machine_id;
};

enum class ReportPass { no_config, no_hospital_code, no_client, push_failed, pushed };

// One pass: gathers the inputs (a failed history read gives an empty history, a failed service
// listing no services), then patches "hospital/{code}" with the four fields at `now`'s time.
// Never fails; logs what went wrong.
[[nodiscard]] ReportPass status_reporter_pass(const ReporterState& state,
                                              const UtcClock& now = config::now_utc);

// Logs the start line and starts the reporter on `host` for the daemon's `port`; the first pass
// comes one `period` after now.
void start_status_reporter(LoopHost& host, LoopClock::duration period, std::uint16_t port);

}  // namespace corlen::daemon
