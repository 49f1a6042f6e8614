#include "commands/service_commands.hpp"

#include "config/program_settings.hpp"
#include "infra/json.hpp"
#include "network/network.hpp"
#include "platform/host.hpp"
#include "services/control.hpp"
#include "services/listing.hpp"
#include "telemetry/telemetry.hpp"

namespace corlen::commands {
namespace {

constexpr double k_gib = 1024.0 * 1024.0 * 1024.0;

Answer done_answer(const error::Result<void>& done) {
    return done ? encode_unit() : fail(done.error(), ErrorText::display);
}

// A network record as JSON, or the user-facing text of its error.
template <class Record>
Answer network_answer(const error::Result<Record>& result) {
    return result ? encode(network::to_json(*result)) : fail(result.error(), ErrorText::user);
}

}  // namespace

Answer get_system_info(const Arguments& /*args*/) {
    unsigned long long free_bytes = 0;
    for (const telemetry::Disk& disk : telemetry::list_disks()) {
        free_bytes += disk.available_bytes;
    }
    return encode(Json{
        {"os", platform::k_build_os},
        {"arch", platform::k_build_arch},
        {"hostname", platform::host_name()},
        {"cpu_cores", platform::logical_processor_count()},
        {"total_ram_gb", static_cast<double>(platform::physical_memory_bytes()) / k_gib},
        {"disk_free_gb", static_cast<double>(free_bytes) / k_gib},
    });
}

Answer get_services(const Arguments& /*args*/) {
    const auto rows = services::list_services(services::k_health_probe_timeout,
                                              services::UnreachableEngine::error);
    if (!rows) {
        return fail(rows.error(), ErrorText::display);
    }
    return encode(infra::json_array(*rows, [](const auto& row) { return services::to_json(row); }));
}

Answer start_service(const Arguments& args) {
    CORLEN_DECODE(name, args.text("name"));
    return done_answer(services::start_service_by_name(*name));
}

Answer stop_service(const Arguments& args) {
    CORLEN_DECODE(name, args.text("name"));
    return done_answer(services::stop_service_by_name(*name));
}

Answer restart_service(const Arguments& args) {
    CORLEN_DECODE(name, args.text("name"));
    return done_answer(services::restart_service_by_name(*name));
}

Answer get_image_registry(const Arguments& /*args*/) {
    const auto container = config::container_registry();
    return encode(Json{{"registry", config::image_registry()},
                       {"container_registry", container ? Json(*container) : Json(nullptr)}});
}

Answer get_telemetry_snapshot(const Arguments& /*args*/) {
    return encode(telemetry::to_json(telemetry::collect_telemetry_snapshot()));
}

Answer check_network(const Arguments& /*args*/) {
    return network_answer(network::check_connectivity());
}

Answer run_speed_test(const Arguments& /*args*/) {
    return network_answer(network::measure_speed());
}

}  // namespace corlen::commands
