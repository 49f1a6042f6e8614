// The backup scheduler: MySQL backups without anyone asking, once a day at a local time or every
// so many hours, by the schedule the daemon was started with. Outcomes go to the daemon's log; a
// failed run also raises an alert in the hospital's "alerts" collection.
//
// Thread safety: pure functions apart from `run_scheduled_backup` (one backup run, which the
// backup's run lock keeps to one per host) and the loop's start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "config/time_stamp.hpp"
#include "daemon/loops/loop.hpp"

namespace corlen::daemon {

// The daily time of a schedule and its reader live with the configuration, which checks a time
// before it is saved.
using config::DailyTime;
using config::parse_backup_time;

// What a schedule asks for, decided once at start.
struct SchedulerDisabled {};
struct NoSchedule {};
struct InvalidBackupTime {
    std::string text;  // as configured
};
struct DailyBackups {
    DailyTime time;
};
struct IntervalBackups {
    std::uint32_t hours = 0;
};
using SchedulerPlan =
    std::variant<SchedulerDisabled, NoSchedule, InvalidBackupTime, DailyBackups, IntervalBackups>;

// Disabled before anything else; a backup time, whatever its text, before the interval; an
// interval of at least one hour; otherwise no schedule.
[[nodiscard]] SchedulerPlan plan_backup_schedule(const config::BackupSchedule& schedule);

struct NextDailyRun {
    config::UtcTime at;         // the instant of the run
    std::chrono::seconds wait;  // from now to then in whole seconds, at least 1
};

// The next daily run after `now` in the process's local time zone: today's `time` when `now` is
// strictly before it, else that instant plus exactly 24 hours. A time that the zone skips on
// that day (clocks going forward) is read with the offset in force before the change, so it
// comes as long after midnight as on other days; a time it shows twice (clocks going back) is
// the first of the two.
[[nodiscard]] NextDailyRun next_daily_run(DailyTime time, config::UtcTime now);

// `time` as the local "%Y-%m-%d %H:%M" of the process's time zone.
[[nodiscard]] std::string local_minute_text(config::UtcTime time);

enum class ScheduledRun { completed, skipped, failed };

// One scheduled run of `schedule`'s type ("partial", exactly, or else full), logged. A backup
// refused because another one is under way is logged as skipped, not as a failure; a failure
// raises the critical alert "Scheduled backup failed" (category "backup") with the error's text.
ScheduledRun run_scheduled_backup(const config::BackupSchedule& schedule);

// Logs the plan and, unless it gives nothing to do, starts the scheduler on `host`: daily runs
// logging each next run, or runs at a fixed rate of `interval_hours`, the first one interval
// after now. No run is made at start.
void start_backup_scheduler(LoopHost& host, config::BackupSchedule schedule);

}  // namespace corlen::daemon
