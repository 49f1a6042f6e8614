/*
 * Turns the backup settings into a background loop that runs backups daily at a local time or at a
 * fixed interval. Starting the scheduler first reduces the settings to a plan; a plan without a
 * usable schedule is logged and no loop is started. Otherwise the host gets a function that
 * computes the next due time and a job that runs one backup, both working on copies of the
 * settings. Daily times are worked out on the local wall clock and converted to UTC instants, so
 * the zone's offset changes are handled in the helpers at the top.
 */
#include "daemon/loops/backup_scheduler.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include "backup/run.hpp"
#include "config/config.hpp"
#include "config/records.hpp"
#include "daemon/loops/watchdog.hpp"
#include "infra/logging.hpp"

namespace corlen::daemon {
namespace {

namespace log = infra::log;
using namespace std::chrono;

// The local time zone's offset from UTC at `at`.
seconds utc_offset(sys_seconds at) {
    const std::time_t t = system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    // Seconds east of UTC: a zone one hour ahead gives 3600, so adding the offset to a UTC time
    // gives local time.
    return seconds(local.tm_gmtoff);
}

// The local date-time shown at `at`, as seconds on a clock without zone.
local_seconds to_local(sys_seconds at) {
    return local_seconds((at + utc_offset(at)).time_since_epoch());
}

// The instant at which the local zone shows `wall`; see `next_daily_run` for the times it skips
// or shows twice. Offsets a day apart bracket any change of the day.
sys_seconds from_local(local_seconds wall) {
    // The wall digits read as if they were UTC. The true instant is less than a day away, so the
    // offsets a day either side are the only candidates when the zone changes once in between.
    const sys_seconds naive(wall.time_since_epoch());
    const seconds before = utc_offset(naive - days(1));
    const seconds after = utc_offset(naive + days(1));
    std::vector<sys_seconds> shown;
    for (const seconds offset : {before, after}) {
        const sys_seconds candidate = naive - offset;
        // A candidate counts only if the offset it was built from is in force at that instant. On
        // an ordinary day both offsets agree and the same instant is pushed twice, which the
        // minimum below absorbs.
        if (utc_offset(candidate) == offset) {
            shown.push_back(candidate);
        }
    }
    if (shown.empty()) {
        // A skipped time: going from +1h to +2h at 01:00 UTC, 02:30 never shows. Using the earlier
        // offset gives 01:30 UTC, which the clock shows as 03:30.
        return naive - before;
    }
    // A time shown twice resolves to its first showing: going from +2h to +1h, 02:30 is both 00:30
    // and 01:30 UTC, and 00:30 is taken.
    return *std::min_element(shown.begin(), shown.end());
}

}  // namespace

SchedulerPlan plan_backup_schedule(const config::BackupSchedule& schedule) {
    if (!schedule.enabled) {
        return SchedulerDisabled{};
    }
    // A backup time takes precedence over an interval, and one that does not parse is reported as
    // invalid rather than falling back to the interval.
    if (schedule.backup_time) {
        if (const auto time = config::parse_backup_time(*schedule.backup_time)) {
            return DailyBackups{*time};
        }
        return InvalidBackupTime{*schedule.backup_time};
    }
    if (schedule.interval_hours > 0) {
        return IntervalBackups{schedule.interval_hours};
    }
    return NoSchedule{};
}

NextDailyRun next_daily_run(DailyTime time, config::UtcTime now) {
    const local_days today = floor<days>(to_local(floor<seconds>(now)));
    const sys_seconds target = from_local(today + hours(time.hour) + minutes(time.minute));
    // The comparison is strict, so a call made exactly at the target gets the following run, not
    // the same one again.
    const config::UtcTime next(now < target ? target : target + days(1));
    // Rounded up: a wait that ended a fraction early would find today's target still ahead and
    // run the backup a second time.
    return {next, std::max(ceil<seconds>(next - now), seconds(1))};
}

std::string local_minute_text(config::UtcTime time) {
    return config::format_local_minute(to_local(floor<seconds>(time)));
}

ScheduledRun run_scheduled_backup(const config::BackupSchedule& schedule) {
    const config::BackupType type = config::backup_type_from_text(schedule.backup_type);
    log::info(k_loop_target, "Backup scheduler: starting {} backup",
              config::backup_type_display(type));
    const auto result = backup::run_backup(type);
    if (result) {
        log::info(k_loop_target, "Backup scheduler: completed in {}s, size={}MB, id={}",
                  result->duration_seconds, result->size_mb, result->backup_id);
        return ScheduledRun::completed;
    }
    // A busy backup is an expected outcome, so it is logged as a warning and raises no alert.
    if (backup::is_backup_busy(result.error())) {
        log::warn(k_loop_target,
                  "Backup scheduler: another backup or a restore is running, skipping this run");
        return ScheduledRun::skipped;
    }
    const std::string reason = error::app_error_display(result.error());
    log::error(k_loop_target, "Backup scheduler: backup failed: {}", reason);
    // Nobody watches a run at night: the hospital's alerts say it failed. Without a hospital
    // code there is no place to say it.
    if (const auto config = config::load_config(); config && !config->hospital_code.empty()) {
        push_loop_alert("Backup scheduler", config->hospital_code,
                        {"critical", "backup", "Scheduled backup failed", reason});
    }
    return ScheduledRun::failed;
}

void start_backup_scheduler(LoopHost& host, config::BackupSchedule schedule) {
    const SchedulerPlan plan = plan_backup_schedule(schedule);
    Schedule due;
    if (std::holds_alternative<SchedulerDisabled>(plan)) {
        log::info(k_loop_target, "Backup scheduler disabled");
        return;
    }
    if (std::holds_alternative<NoSchedule>(plan)) {
        log::info(k_loop_target, "Backup scheduler: no schedule configured");
        return;
    }
    if (const auto* invalid = std::get_if<InvalidBackupTime>(&plan)) {
        log::error(k_loop_target, "Backup scheduler: invalid backup_time '{}', expected HH:MM",
                   invalid->text);
        return;
    }
    if (const auto* daily = std::get_if<DailyBackups>(&plan)) {
        log::info(k_loop_target, "Backup scheduler started: daily at {:02}:{:02}, type={}",
                  daily->time.hour, daily->time.minute, schedule.backup_type);
        // Each call reads the wall clock anew, so the wait follows clock and zone changes made
        // since the previous call.
        due = [time = daily->time]() -> std::optional<LoopClock::time_point> {
            const auto started = LoopClock::now();
            const NextDailyRun next = next_daily_run(time, config::now_utc());
            // Whole seconds, split for the log: 5400 gives 1h 30m.
            const auto wait = next.wait.count();
            log::info(k_loop_target, "Backup scheduler: next backup at {} (in {}h {}m)",
                      local_minute_text(next.at), wait / 3600, wait % 3600 / 60);
            return started + next.wait;
        };
    } else {
        // The other plans were handled above, so this must be an interval. A new kind of plan
        // needs its own branch before this one, or `std::get` throws.
        const auto hours = std::get<IntervalBackups>(plan).hours;
        log::info(k_loop_target, "Backup scheduler started: every {}h, type={}", hours,
                  schedule.backup_type);
        due = fixed_rate(loop_period<std::chrono::hours>(hours));
    }
    // The result can be dropped because the run logs its own outcome and raises its own alert.
    host.start("Backup scheduler", std::move(due),
               [schedule] { (void)run_scheduled_backup(schedule); });
}

}  // namespace corlen::daemon
