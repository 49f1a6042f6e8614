// The background service as the desktop sees it: whether the daemon answers on its port, whether
// the Docker engine answers, the daemon's settings, and the system service's state.
//
// Pure probes that change nothing; safe from any thread, calls may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/system_service.hpp"

namespace corlen::platform {

struct DaemonStatus {
    bool running = false;           // the daemon answered its health route, or has a process id
    bool docker_connected = false;  // the engine answered a ping
    std::uint16_t api_port = 0;
    std::optional<std::string> api_url;  // the health address, when the daemon answered there
    bool backup_schedule_enabled = false;
    std::uint32_t backup_interval_hours = 0;
    std::uint32_t telemetry_interval_minutes = 0;
    bool service_installed = false;
    bool service_enabled = false;
    std::optional<std::uint32_t> service_pid;
    std::string service_detail;
    std::string platform;  // `service_platform_name()`

    bool operator==(const DaemonStatus&) const = default;
};

// The health route's time-out: the whole request.
inline constexpr std::chrono::seconds k_health_probe_timeout{2};

// Whether `status` and `body` are the daemon's own answer of GET /api/health: 200 with a JSON
// object whose "status" is "ok", "version" a text, "uptime_seconds" an unsigned number and
// "docker_connected" a flag. Another program on the daemon's port answers otherwise.
[[nodiscard]] bool is_daemon_health_answer(long status, std::string_view body);

// Asks the daemon's health route (on the configured port, as `daemon_status` does) until the
// daemon's own answer arrives, for at most `wait`, and checks the version it reports. The first
// answer decides: a daemon that answers after its restart is the restarted one. Fails with "the
// service still runs version <reported>, not <version>" or "the service did not answer on port
// <port> within <seconds> s"; at once, without asking, with "the daemon did not start: the
// configuration file <path> cannot be used: <reason> (the journal and daemon.log hold its
// report)" when the configuration cannot be read or parsed, since the daemon refuses to start
// with it.
// `refusal`, when given, is asked at each round while no answer came: a reason it gives (the
// daemon's own, for a start it refused) ends the wait at once with "the daemon did not start:
// <reason>".
// `served_by_service`, when given, is asked of each answer with the port: an answer of another
// daemon (started by hand, or an older one) does not count, and the wait goes on for the
// service's own answer or its refusal; when the time runs out so, the failure ends with " (another
// program answers there)".
using StartRefusal = std::function<std::optional<std::string>()>;
using AnswerOwner = std::function<bool(std::uint16_t port)>;
[[nodiscard]] std::expected<void, std::string> expect_daemon_version(
    std::string_view version, std::chrono::milliseconds wait = k_restart_answer_wait,
    const StartRefusal& refusal = {}, const AnswerOwner& served_by_service = {});

// The version the daemon answering its health route on the configured port reports, asked once;
// absent when nothing answers as the daemon does, or the configuration cannot be read.
[[nodiscard]] std::optional<std::string> answering_daemon_version(
    std::chrono::milliseconds probe_timeout = k_health_probe_timeout);

// Probes, in order: the engine's ping (local socket or `DOCKER_HOST`), the configuration (the
// daemon table's defaults when it has none, the defaults when there is no file), GET
// "http://127.0.0.1:<port>/api/health" bounded by `probe_timeout`, and `system_service_status`.
// Never fails: a failed probe gives false or null, a failed service query installed and enabled
// false, no process id and the detail "Could not query service status". A configuration that
// cannot be read or parsed is asked nothing of: port, schedule and interval are 0, and the detail
// begins with the line "The daemon cannot start: the configuration file <path> cannot be used:
// <reason>", or, where this account may not read it, with the sentence of
// `unreadable_config_text` (the daemon, as root, may well read it).
[[nodiscard]] DaemonStatus daemon_status(
    std::chrono::milliseconds probe_timeout = k_health_probe_timeout);

// The twelve fields in order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const DaemonStatus& status);

}  // namespace corlen::platform
