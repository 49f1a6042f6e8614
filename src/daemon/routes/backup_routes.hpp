// The backup routes: run a backup, list the history, read and change the schedule, restore a
// backup and ship the binary logs. The work runs within the request, however long it takes (the
// server drops its read time-out while a handler works). A backup, a restore and the shipping
// each refuse to start while another of their kind runs (the backup module's run locks); the
// schedule is changed under the configuration lock.
// Handlers keep no state; safe from any thread.
#pragma once

#include "daemon/http/message.hpp"
#include "daemon/http/router.hpp"

namespace corlen::daemon {

// POST "/api/backup" with `BackupRequest`: the `BackupResult`.
[[nodiscard]] http::Response route_run_backup(const RouteInput& input);

// GET "/api/backup/list": the history's records, newest first.
[[nodiscard]] http::Response route_backup_list(const RouteInput& input);

// GET "/api/backup/schedule": the schedule saved (the default one without a daemon table).
[[nodiscard]] http::Response route_get_backup_schedule(const RouteInput& input);

// PUT "/api/backup/schedule" with `ScheduleInput`: the schedule as written. A value the
// configuration's rules refuse (`config::check_new_values`: a backup type other than "full" or
// "partial", a schedule without a time or an interval) is answered 422 with the rule's text, and
// nothing is written.
[[nodiscard]] http::Response route_put_backup_schedule(const RouteInput& input);

// POST "/api/restore" with `RestoreRequest`: {"backup_id": id, "ok": true}; 404 "No completed
// backups found" when "latest" finds no restorable backup; 400 "Specify backup_id or set latest:
// true" without either.
[[nodiscard]] http::Response route_restore(const RouteInput& input);

// POST "/api/lan/binlog/ship": the `BinlogShipResult`.
[[nodiscard]] http::Response route_ship_binlogs(const RouteInput& input);

}  // namespace corlen::daemon
