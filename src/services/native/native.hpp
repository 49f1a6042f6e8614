// Native mode: the Java services run as detached `java -jar` processes tracked by PID files.
//
// Thread safety: no shared state; calls for the same service are not serialised.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "config/config.hpp"
#include "error/error.hpp"
#include "services/service_info.hpp"

namespace corlen::services::native {

// The JAR-based services.
inline constexpr std::array<std::string_view, 11> JAR_SERVICE_NAMES = {
    "tavo-brask", "tavo-wexa",     "tavo-pacs",   "tavo-auth",   "tavo-dravi",      "tavo-pelto",
    "tavo-comm",  "tavo-realtime", "tavo-bridge", "tavo-sendal", "tavo-integration"};

inline constexpr std::array<std::pair<std::string_view, std::uint16_t>, 11> NATIVE_SERVICE_PORTS = {
    {{"tavo-brask", 8081},
     {"tavo-wexa", 8082},
     {"tavo-pacs", 8083},
     {"tavo-pelto", 8084},
     {"tavo-comm", 8085},
     {"tavo-realtime", 8086},
     {"tavo-dravi", 8087},
     {"tavo-bridge", 8094},
     {"tavo-auth", 8095},
     {"tavo-sendal", 8096},
     {"tavo-integration", 8088}}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> JAVA_VERSIONS = {{
    {"tavo-brask", "21"},
    {"tavo-wexa", "21"},
    {"tavo-pacs", "21"},
    {"tavo-auth", "25"},
    {"tavo-dravi", "21"},
    {"tavo-comm", "21"},
    {"tavo-pelto", "21"},
    {"tavo-bridge", "21"},
    {"tavo-realtime", "21"},
    {"tavo-sendal", "25"},
    {"tavo-integration", "21"},
}};

// How long stop waits after SIGTERM before SIGKILL, and the check period meanwhile.
inline constexpr std::chrono::seconds k_stop_grace{30};
inline constexpr std::chrono::milliseconds k_stop_poll{500};
inline constexpr std::chrono::milliseconds k_probe_timeout = k_health_probe_timeout;

// The 11 JAR services followed by "tavo-quillet".
[[nodiscard]] std::vector<std::string> native_service_names();
[[nodiscard]] bool is_native_service_name(std::string_view name);
// One of `JAR_SERVICE_NAMES`.
[[nodiscard]] bool is_jar_service_name(std::string_view name);

[[nodiscard]] std::optional<std::string_view> required_java_version(std::string_view name);
[[nodiscard]] std::optional<std::uint16_t> native_service_port(std::string_view name);

// The tag of an image reference after its last ':', or "unknown" for none, empty or "latest".
[[nodiscard]] std::string image_tag_version(std::string_view image);

struct JarBuildMeta {
    std::string service;
    std::string short_sha;
    std::string commit_sha;
    std::string build_id;
    std::string built_at;
    std::string jar_file;
    std::string original_jar;
    std::string java_version;
    std::optional<std::string> artifact;
    std::optional<std::string> type;
    bool operator==(const JarBuildMeta&) const = default;
};

// Reads the JSON of a meta file: required string keys, optional (or null) `artifact` and
// `type`, other keys ignored, a key given twice refused. Fails with `Json`.
[[nodiscard]] error::Result<JarBuildMeta> parse_local_jar_meta(std::string_view text);

// <jars dir>/{name}.meta.json: absent when there is none; `Validation` for a name outside
// `native_service_names`, `Io` when unreadable, `Json` when invalid. Loads the configuration
// itself.
[[nodiscard]] error::Result<std::optional<JarBuildMeta>> read_local_jar_meta(std::string_view name);

// Paths of one service's files; no file-system access. Callers check the name first.
[[nodiscard]] std::filesystem::path native_jar_path(const config::CorlenConfig& config,
                                                    std::string_view name);
[[nodiscard]] std::filesystem::path native_log_path(const config::CorlenConfig& config,
                                                    std::string_view name);
[[nodiscard]] std::filesystem::path native_pid_path(const config::CorlenConfig& config,
                                                    std::string_view name);

// The process id in the service's PID file; absent when missing, unreadable, not a number,
// 0 or above 2147483647.
[[nodiscard]] std::optional<std::uint32_t> read_pid(const config::CorlenConfig& config,
                                                    std::string_view name);

// Whether the process exists. One that exists but may not be signalled by us still counts.
[[nodiscard]] bool is_pid_alive(std::uint32_t pid);

// Starts the service's JAR with its Java runtime, detached, output appended to its log file,
// and writes its PID file. Fails with `Validation` for a name outside `native_service_names`
// or without a Java version, or a service already running; `NotFound` for a missing runtime or
// JAR; `Io` for log or PID file failures; `Internal` when the process cannot be started.
[[nodiscard]] error::Result<void> start_native_service(std::string_view name,
                                                       const config::CorlenConfig& config);

// Sends SIGTERM, waits up to `grace` (checking every `poll`), then SIGKILL; removes the PID
// file. Fails with `Validation` for an unknown name, `NotFound` when there is no PID, and at
// once with `PermissionDenied` "Cannot stop {name} (PID {pid}): Operation not permitted" when
// the process may not be signalled (the PID file is kept: the process runs on).
[[nodiscard]] error::Result<void> stop_native_service(
    std::string_view name, const config::CorlenConfig& config,
    std::chrono::milliseconds grace = k_stop_grace, std::chrono::milliseconds poll = k_stop_poll);

// GET http://127.0.0.1:{port}/actuator/health within `timeout`.
[[nodiscard]] HealthAnswer probe_native_health(std::string_view name, std::uint16_t port,
                                               std::chrono::milliseconds timeout = k_probe_timeout);

// The 12 native services in order, with live ones probed concurrently.
[[nodiscard]] std::vector<ServiceInfo> list_native_services(
    const config::CorlenConfig& config, std::chrono::milliseconds probe_timeout = k_probe_timeout);

}  // namespace corlen::services::native
