#include "daemon/routes/routes.hpp"

#include "daemon/routes/backup_routes.hpp"
#include "daemon/routes/cloud_routes.hpp"
#include "daemon/routes/log_routes.hpp"
#include "daemon/routes/service_routes.hpp"
#include "daemon/routes/shell_routes.hpp"
#include "daemon/routes/system_routes.hpp"
#include "daemon/routes/update_routes.hpp"

namespace corlen::daemon {

std::vector<Route> api_routes(infra::BlockingPool& pool) {
    constexpr auto json = BodyInput::json;
    const auto blocking = [&pool](Work work) { return on_pool(pool, std::move(work)); };
    return {
        {"GET", "/api/health", route_health(std::make_shared<EngineProbe>(pool))},
        {"GET", "/api/services", blocking(route_list_services)},
        {"POST", "/api/services/:name/start", blocking(route_start_service)},
        {"POST", "/api/services/:name/stop", blocking(route_stop_service)},
        {"POST", "/api/services/:name/restart", blocking(route_restart_service)},
        {"GET", "/api/services/:name/logs", blocking(route_service_logs), service_logs_query()},
        {"GET", "/api/system", blocking(route_system)},
        {"GET", "/api/config", at_once(route_get_config)},
        {"POST", "/api/backup", blocking(route_run_backup), {}, json},
        {"GET", "/api/backup/list", blocking(route_backup_list)},
        {"GET", "/api/backup/schedule", at_once(route_get_backup_schedule)},
        {"PUT", "/api/backup/schedule", blocking(route_put_backup_schedule), {}, json},
        {"GET", "/api/updates/check", blocking(route_check_updates)},
        {"POST", "/api/updates/:service", blocking(route_update_service), {}, json},
        {"POST", "/api/rollback/:service", blocking(route_rollback_service)},
        {"POST", "/api/exec", blocking(route_exec), {}, json},
        {"GET", "/api/exec/history", blocking(route_exec_history)},
        {"GET", "/api/exec/allowed", at_once(route_exec_allowed)},
        {"GET", "/api/alerts", blocking(route_alerts)},
        {"POST", "/api/alerts/:id/ack", blocking(route_ack_alert)},
        {"POST", "/api/restore", blocking(route_restore), {}, json},
        {"GET", "/api/logs/sources", blocking(route_log_sources)},
        {"GET", "/api/logs/files", blocking(route_log_files), log_files_query()},
        {"GET", "/api/logs/file", blocking(route_log_file), log_file_query()},
        {"POST", "/api/pull", blocking(route_pull_settings)},
        {"GET", "/api/network", blocking(route_network)},
        {"POST", "/api/network/speedtest", blocking(route_speedtest)},
        {"POST", "/api/jars/pull", blocking(route_pull_jars), {}, json},
        {"GET", "/api/jars/updates", blocking(route_jar_updates)},
        {"POST", "/api/lan/binlog/ship", blocking(route_ship_binlogs)},
    };
}

}  // namespace corlen::daemon
