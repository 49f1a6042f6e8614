#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <statgrab.h>

#include "services/listing.hpp"

namespace corlen::telemetry {
namespace {

void init_statgrab() {
    static std::once_flag once;
    std::call_once(once, [] { sg_init(1); });
}

// Busy share of the CPU time between two samples `sample` apart.
double cpu_percent(std::chrono::milliseconds sample) {
    size_t entries = 0;
    sg_cpu_stats* before = sg_get_cpu_stats_r(&entries);
    if (before == nullptr) {
        return 0;
    }
    std::this_thread::sleep_for(sample);
    sg_cpu_stats* after = sg_get_cpu_stats_r(&entries);
    double percent = 0;
    if (after != nullptr) {
        sg_cpu_stats* diff = sg_get_cpu_stats_diff_between(after, before, &entries);
        if (diff != nullptr) {
            sg_cpu_percents* percents = sg_get_cpu_percents_r(diff, &entries);
            if (percents != nullptr) {
                percent = 100.0 - percents->idle - percents->iowait;
                sg_free_cpu_percents(percents);
            }
            sg_free_cpu_stats(diff);
        }
        sg_free_cpu_stats(after);
    }
    sg_free_cpu_stats(before);
    return std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
}

double ram_gb() {
    size_t entries = 0;
    sg_mem_stats* memory = sg_get_mem_stats_r(&entries);
    if (memory == nullptr) {
        return 0;
    }
    // The page cache can be given back at once; it is not memory in use.
    const unsigned long long used =
        memory->used > memory->cache ? memory->used - memory->cache : memory->used;
    sg_free_mem_stats(memory);
    return static_cast<double>(used) / 1024.0 / 1024.0 / 1024.0;
}

double disk_percent() {
    size_t entries = 0;
    sg_fs_stats* disks = sg_get_fs_stats_r(&entries);
    if (disks == nullptr) {
        return 0;
    }
    unsigned long long total = 0;
    unsigned long long available = 0;
    for (size_t i = 0; i < entries; ++i) {
        total += disks[i].size;
        available += disks[i].avail;
    }
    sg_free_fs_stats(disks);
    return disk_use_percent(total, available);
}

}  // namespace

double disk_use_percent(unsigned long long total, unsigned long long available) {
    if (total == 0) {
        return 0;
    }
    const unsigned long long used = total > available ? total - available : 0;
    return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

TelemetrySnapshot collect_telemetry_snapshot(std::chrono::milliseconds cpu_sample) {
    init_statgrab();
    TelemetrySnapshot snapshot;
    snapshot.cpu_percent = cpu_percent(cpu_sample);
    snapshot.ram_gb = ram_gb();
    snapshot.disk_percent = disk_percent();
    if (auto listed = services::list_services()) {
        for (const services::ServiceInfo& service : *listed) {
            snapshot.services[service.name] = ServiceSnapshot{
                std::string(services::service_status_text(service.status)), std::nullopt};
        }
    }
    snapshot.timestamp = config::now_utc();
    return snapshot;
}

nlohmann::ordered_json to_json(const TelemetrySnapshot& snapshot) {
    nlohmann::ordered_json services = nlohmann::ordered_json::object();
    for (const auto& [name, service] : snapshot.services) {
        services[name] = {
            {"status", service.status},
            {"health_ms", service.health_ms ? nlohmann::ordered_json(*service.health_ms)
                                            : nlohmann::ordered_json(nullptr)}};
    }
    nlohmann::ordered_json json;
    json["timestamp"] = config::format_timestamp(snapshot.timestamp);
    json["cpu_percent"] = snapshot.cpu_percent;
    json["ram_gb"] = snapshot.ram_gb;
    json["disk_percent"] = snapshot.disk_percent;
    json["services"] = std::move(services);
    return json;
}

}  // namespace corlen::telemetry
