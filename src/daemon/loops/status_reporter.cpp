#include "daemon/loops/status_reporter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "backup/history.hpp"
#include "config/config.hpp"
#include "config/version.hpp"
#include "firestore/auth.hpp"
#include "firestore/convert.hpp"
#include "firestore/queries.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"
#include "services/listing.hpp"

namespace corlen::daemon {
namespace {

namespace log = infra::log;
namespace fs = firestore;
using error::app_error_display;

std::int64_t as_integer(std::uint64_t count) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::int64_t>::max()));
}

fs::TypedValue telemetry_map(const StatusInputs& inputs, const std::string& now) {
    return fs::map_value({
        {"cpu_percent", fs::string_value(fmt::format("{:.1f}", inputs.snapshot.cpu_percent))},
        {"ram_gb", fs::string_value(fmt::format("{:.2f}", inputs.snapshot.ram_gb))},
        {"disk_percent", fs::string_value(fmt::format("{:.1f}", inputs.snapshot.disk_percent))},
        {"last_reported", fs::timestamp_value(now)},
    });
}

fs::TypedValue corlen_map(const StatusInputs& inputs, const std::string& now) {
    return fs::map_value({
        {"version", fs::string_value(config::k_version)},
        {"last_seen", fs::timestamp_value(now)},
        {"online", fs::boolean_value(true)},
        {"port", fs::integer_value(inputs.port)},
        {"uptime_seconds", fs::integer_value(as_integer(inputs.uptime_seconds))},
        {"scheduled_backups_enabled", fs::boolean_value(inputs.scheduled_backups_enabled)},
        {"machine_id", fs::string_value(inputs.machine_id)},
    });
}

fs::TypedValue services_map(const StatusInputs& inputs) {
    fs::Fields services = fs::Fields::object();
    for (const services::ServiceInfo& service : inputs.services) {
        services[service.name] = fs::map_value({
            {"status", fs::string_value(services::service_status_text(service.status))},
            {"container_name", fs::string_value(service.container_name)},
        });
    }
    return fs::map_value(std::move(services));
}

fs::TypedValue backup_summary_map(const StatusInputs& inputs) {
    const config::BackupRecord* newest = inputs.backups.empty() ? nullptr : &inputs.backups.front();
    return fs::map_value({
        {"last_backup_at", newest != nullptr
                               ? fs::string_value(fs::timestamp_text(newest->created_at))
                               : fs::null_value()},
        {"last_backup_status",
         fs::string_value(newest != nullptr
                              ? infra::to_lower(config::backup_status_display(newest->status))
                              : std::string("none"))},
        {"total_backups", fs::integer_value(as_integer(inputs.backups.size()))},
    });
}

}  // namespace

std::vector<std::string> status_report_mask() {
    return {"telemetry", "corlen", "services", "backup_summary"};
}

fs::Fields status_report_fields(const StatusInputs& inputs) {
    const std::string now = fs::timestamp_text(inputs.now);
    return {
        {"telemetry", telemetry_map(inputs, now)},
        {"corlen", corlen_map(inputs, now)},
        {"services", services_map(inputs)},
        {"backup_summary", backup_summary_map(inputs)},
    };
}

ReportPass status_reporter_pass(const ReporterState& state, const UtcClock& now) {
    StatusInputs inputs{.snapshot = telemetry::collect_telemetry_snapshot()};
    const auto config = config::load_config();
    if (!config) {
        log::warn(k_loop_target, "Status reporter: failed to load config: {}",
                  app_error_display(config.error()));
        return ReportPass::no_config;
    }
    if (config->hospital_code.empty()) {
        log::warn(k_loop_target, "Status reporter: hospital code not set, skipping");
        return ReportPass::no_hospital_code;
    }
    inputs.scheduled_backups_enabled = config->daemon && config->daemon->backup_schedule.enabled;
    inputs.backups = backup::list_backups().value_or(std::vector<config::BackupRecord>{});
    inputs.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(LoopClock::now() - state.started).count());
    inputs.port = state.port;
    inputs.machine_id = state.machine_id;
    if (auto listed = services::list_services()) {
        inputs.services = std::move(*listed);
    } else {
        log::warn(k_loop_target, "Status reporter: failed to get services: {}",
                  app_error_display(listed.error()));
    }
    const auto client = fs::make_firestore_client(*config);
    if (!client) {
        log::warn(k_loop_target, "Status reporter: Firestore unavailable: {}",
                  app_error_display(client.error()));
        return ReportPass::no_client;
    }
    inputs.now = now();
    const auto pushed = fs::patch_hospital_document(
        *client, config->hospital_code, status_report_fields(inputs), status_report_mask());
    if (!pushed) {
        log::warn(k_loop_target, "Status reporter: push failed: {}",
                  app_error_display(pushed.error()));
        return ReportPass::push_failed;
    }
    log::debug(k_loop_target, "Status reporter: status pushed");
    return ReportPass::pushed;
}

void start_status_reporter(LoopHost& host, LoopClock::duration period, std::uint16_t port) {
    log::info(k_loop_target, "Status reporter started: every {}min",
              period_text<std::chrono::minutes>(period));
    host.start("Status reporter", fixed_rate(period),
               [state = ReporterState{port, LoopClock::now(), telemetry::machine_identifier()}] {
                   (void)status_reporter_pass(state);
               });
}

}  // namespace corlen::daemon
