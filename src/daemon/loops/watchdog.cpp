#include "daemon/loops/watchdog.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "firestore/auth.hpp"
#include "firestore/queries.hpp"
#include "infra/logging.hpp"
#include "services/control.hpp"
#include "services/listing.hpp"
#include "telemetry/telemetry.hpp"

namespace corlen::daemon {
namespace {

namespace log = infra::log;
using error::app_error_display;
using services::ServiceInfo;
using services::ServiceStatus;

constexpr double k_bytes_per_gb = 1024.0 * 1024.0 * 1024.0;
constexpr double k_disk_warning_percent = 80.0;
constexpr double k_disk_critical_percent = 90.0;
constexpr double k_low_memory_gb = 0.5;

bool stopped_or_error(const ServiceInfo& service) {
    return service.status == ServiceStatus::stopped || service.status == ServiceStatus::error;
}

bool is_bad(const ServiceInfo& service) {
    return stopped_or_error(service) || service.health == services::HealthStatus::unhealthy;
}

// A service in error is called stopped too.
std::string_view state_word(const ServiceInfo& service) {
    return stopped_or_error(service) ? "stopped" : "unhealthy";
}

WatchdogAlert service_alert(const ServiceInfo& service, const error::Result<void>& started) {
    if (started) {
        return {"warning", "service_restart", fmt::format("Auto-restarted: {}", service.name),
                fmt::format("Service {} was {} and was automatically restarted by the watchdog.",
                            service.name, state_word(service))};
    }
    return {"critical", "service_down", fmt::format("Service down: {}", service.name),
            fmt::format("Service {} is {} and auto-restart failed: {}", service.name,
                        state_word(service), app_error_display(started.error()))};
}

class PassRun {
  public:
    PassRun(WatchdogState& state, const config::CorlenConfig& config)
        : m_state(state), m_config(config) {}

    void check_service(const ServiceInfo& service) {
        const std::string name(services::control_name(service, m_config.deployment_mode));
        if (!is_bad(service)) {
            if (service.status == ServiceStatus::running && m_state.alerted_services.erase(name)) {
                log::info(k_loop_target, "Watchdog: {} recovered, clearing alert state",
                          service.name);
            }
            return;
        }
        const std::string description =
            stopped_or_error(service)
                ? fmt::format("{} is {}", service.name,
                              services::service_status_display(service.status))
                : fmt::format("{} is unhealthy", service.name);
        log::warn(k_loop_target, "Watchdog: {} \u2014 attempting restart", description);
        m_pass.started.push_back(name);
        const auto started = services::start_service_by_name(name);
        if (started) {
            log::info(k_loop_target, "Watchdog: auto-restarted {}", name);
        } else {
            log::error(k_loop_target, "Watchdog: failed to restart {}: {}", name,
                       app_error_display(started.error()));
        }
        if (m_state.alerted_services.insert(name).second) {
            raise(service_alert(service, started));
        }
    }

    void check_disk(double percent) {
        const bool critical = percent >= k_disk_critical_percent;
        if (critical || percent >= k_disk_warning_percent) {
            if (m_state.disk_alert_raised) {
                return;
            }
            if (critical) {
                log::error(k_loop_target, "Watchdog: CRITICAL disk usage {:.1f}%", percent);
                raise({"critical", "disk_space", "Critical: Disk space low",
                       fmt::format("Disk usage is at {:.1f}%. Free up space immediately to "
                                   "prevent data loss.",
                                   percent)});
            } else {
                log::warn(k_loop_target, "Watchdog: disk usage warning {:.1f}%", percent);
                raise({"warning", "disk_space", "Warning: Disk space getting low",
                       fmt::format("Disk usage is at {:.1f}%. Consider freeing up space or "
                                   "expanding storage.",
                                   percent)});
            }
            m_state.disk_alert_raised = true;
        } else if (m_state.disk_alert_raised) {
            // Below 80 %, or no figure at all.
            m_state.disk_alert_raised = false;
            log::info(k_loop_target, "Watchdog: disk usage back to normal ({:.1f}%)", percent);
        }
    }

    void check_memory(const HostFigures& figures) {
        // Without the total there is no free figure: better no alert than a false one.
        if (!figures.ram_total_gb) {
            return;
        }
        const double total = *figures.ram_total_gb;
        const double free = total - figures.ram_used_gb;
        if (free >= 0 && free < k_low_memory_gb) {
            if (!m_state.memory_alert_raised) {
                log::warn(k_loop_target,
                          "Watchdog: low RAM \u2014 {:.2f} GB free of {:.1f} GB total", free,
                          total);
                raise({"warning", "memory", "Warning: Low memory",
                       fmt::format("Only {:.2f} GB RAM free out of {:.1f} GB total. Services may "
                                   "become slow or crash.",
                                   free, total)});
                m_state.memory_alert_raised = true;
            }
        } else if (m_state.memory_alert_raised) {
            m_state.memory_alert_raised = false;
            log::info(k_loop_target, "Watchdog: RAM recovered ({:.2f} GB free)", free);
        }
    }

    WatchdogPass take() { return std::move(m_pass); }

  private:
    void raise(WatchdogAlert alert) {
        push_watchdog_alert(m_config.hospital_code, alert);
        m_pass.alerts.push_back(std::move(alert));
    }

    WatchdogState& m_state;
    const config::CorlenConfig& m_config;
    WatchdogPass m_pass;
};

}  // namespace

HostFigures measure_host() {
    const telemetry::TelemetrySnapshot snapshot = telemetry::collect_telemetry_snapshot();
    HostFigures figures{.disk_percent = snapshot.disk_percent, .ram_used_gb = snapshot.ram_gb};
    if (const auto total = telemetry::total_memory_bytes()) {
        figures.ram_total_gb = static_cast<double>(*total) / k_bytes_per_gb;
    }
    return figures;
}

void push_loop_alert(std::string_view source, std::string_view hospital_code,
                     const WatchdogAlert& alert) {
    const auto client = firestore::firestore_client();
    if (!client) {
        log::warn(k_loop_target, "{} alert: Firestore unavailable: {}", source,
                  app_error_display(client.error()));
        return;
    }
    const auto created = firestore::create_alert_document(
        *client, hospital_code, alert.severity, alert.category, alert.title, alert.message);
    if (!created) {
        log::warn(k_loop_target, "{} alert: failed to push: {}", source,
                  app_error_display(created.error()));
        return;
    }
    log::info(k_loop_target, "{} alert pushed: {} ({})", source, alert.title, *created);
}

void push_watchdog_alert(std::string_view hospital_code, const WatchdogAlert& alert) {
    push_loop_alert("Watchdog", hospital_code, alert);
}

WatchdogPass watchdog_pass(WatchdogState& state, const HostMeasure& measure) {
    const auto config = config::load_config();
    if (!config || config->hospital_code.empty()) {
        return {.skipped = true};
    }
    PassRun run(state, *config);
    if (const auto listed = services::list_services()) {
        for (const ServiceInfo& service : *listed) {
            run.check_service(service);
        }
    } else {
        log::warn(k_loop_target, "Watchdog: failed to get services: {}",
                  app_error_display(listed.error()));
    }
    const HostFigures figures = measure();
    run.check_disk(figures.disk_percent);
    run.check_memory(figures);
    return run.take();
}

void start_watchdog(LoopHost& host, LoopClock::duration period, HostMeasure measure) {
    log::info(k_loop_target, "Watchdog started: checking every {}s",
              period_text<std::chrono::seconds>(period));
    host.start("Watchdog", fixed_rate(period),
               [state = WatchdogState{}, measure = std::move(measure)]() mutable {
                   (void)watchdog_pass(state, measure);
               });
}

}  // namespace corlen::daemon
