// The desktop's service and host commands: the deployment's services (listing, start, stop,
// restart, the registry of their images), the host's facts and load, and the network checks.
//
// Each decodes its arguments before any work and answers once. None keeps state; each may run on
// any thread, and calls may overlap, also for one service.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// No arguments. The host's `SystemInfo`: `os`, `arch`, `hostname` ("unknown" when it cannot be
// read), `cpu_cores` (logical processors), `total_ram_gb` (physical memory in GiB) and
// `disk_free_gb` (the space left on the local disks, GiB; 0 without disks). Never fails.
[[nodiscard]] Answer get_system_info(const Arguments& args);

// No arguments. The `ServiceInfo` rows of `services::list_services`, or the display text of its
// error ("Docker not running", "Docker error: ...", the configuration's). An engine that cannot
// be reached is that error, not an empty deployment.
[[nodiscard]] Answer get_services(const Arguments& args);

// `name` (text): the container in Docker mode, the native service name in native mode (what
// `services::control_name` gives for a listed service). Waits until the engine has answered, or
// the native process has started or ended; null, or the display text of the error.
[[nodiscard]] Answer start_service(const Arguments& args);
[[nodiscard]] Answer stop_service(const Arguments& args);
[[nodiscard]] Answer restart_service(const Arguments& args);

// No arguments. Where the product's images come from, for the page to shorten their names:
// {"registry": `config::image_registry()`, "container_registry": `config::container_registry()`
// or null}. Never fails.
[[nodiscard]] Answer get_image_registry(const Arguments& args);

// No arguments. The `TelemetrySnapshot` of the host; never fails.
[[nodiscard]] Answer get_telemetry_snapshot(const Arguments& args);

// No arguments. The `NetworkStatus` of the connectivity check; offline is an answer. Fails only
// with the user-facing text of an HTTP client that cannot be made.
[[nodiscard]] Answer check_network(const Arguments& args);

// No arguments. The `SpeedTestResult`; as long as the probes and both transfers take. Fails as
// `check_network`.
[[nodiscard]] Answer run_speed_test(const Arguments& args);

}  // namespace corlen::commands
