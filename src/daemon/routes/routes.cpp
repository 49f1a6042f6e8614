/*
 * Builds the table that ties each method and path to its handler, with the query fields and the
 * kind of body where a route has them. The handlers live in the other route modules, and this
 * table is what exposes them. It is built anew at each call and shares no state.
 */
#include "daemon/routes/routes.hpp"

#include "daemon/routes/backup_routes.hpp"
#include "daemon/routes/cloud_routes.hpp"
#include "daemon/routes/log_routes.hpp"
#include "daemon/routes/service_routes.hpp"
#include "daemon/routes/shell_routes.hpp"
#include "daemon/routes/system_routes.hpp"
#include "daemon/routes/update_routes.hpp"

namespace corlen::daemon {

// A name after a colon is the key under which the handler asks for that part of the path:
// "/api/alerts/:id/ack" goes with `input.param("id")`, so renaming one means renaming the other.
// For POST "/api/services/db/stop" the handler gets "db" as "name".
std::vector<Route> api_routes() {
    constexpr auto json = BodyInput::json;
    // The values of a row go by position, so a route with a body but no query fields needs `{}`
    // before `json`. The same path may stand twice with different methods, as
    // "/api/backup/schedule" does for GET and PUT.
    return {
        {"GET", "/api/health", route_health},
        {"GET", "/api/services", route_list_services},
        {"POST", "/api/services/:name/start", route_start_service},
        {"POST", "/api/services/:name/stop", route_stop_service},
        {"POST", "/api/services/:name/restart", route_restart_service},
        {"GET", "/api/services/:name/logs", route_service_logs, service_logs_query()},
        {"GET", "/api/system", route_system},
        {"GET", "/api/config", route_get_config},
        {"POST", "/api/backup", route_run_backup, {}, json},
        {"GET", "/api/backup/list", route_backup_list},
        {"GET", "/api/backup/schedule", route_get_backup_schedule},
        {"PUT", "/api/backup/schedule", route_put_backup_schedule, {}, json},
        {"GET", "/api/updates/check", route_check_updates},
        {"POST", "/api/updates/:service", route_update_service, {}, json},
        {"POST", "/api/rollback/:service", route_rollback_service},
        {"POST", "/api/exec", route_exec, {}, json},
        {"GET", "/api/exec/history", route_exec_history},
        {"GET", "/api/exec/allowed", route_exec_allowed},
        {"GET", "/api/alerts", route_alerts},
        {"POST", "/api/alerts/:id/ack", route_ack_alert},
        {"POST", "/api/restore", route_restore, {}, json},
        {"GET", "/api/logs/sources", route_log_sources},
        {"GET", "/api/logs/files", route_log_files, log_files_query()},
        {"GET", "/api/logs/file", route_log_file, log_file_query()},
        {"POST", "/api/pull", route_pull_settings},
        {"GET", "/api/network", route_network},
        {"POST", "/api/network/speedtest", route_speedtest},
        {"POST", "/api/jars/pull", route_pull_jars, {}, json},
        {"GET", "/api/jars/updates", route_jar_updates},
        {"POST", "/api/lan/binlog/ship", route_ship_binlogs},
    };
}

}  // namespace corlen::daemon
