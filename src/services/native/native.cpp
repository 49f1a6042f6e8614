#include "services/native/native.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/files.hpp"
#include "infra/http_client.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::services::native {
namespace {

constexpr std::string_view k_log_target = "tavo_corlen::services::native";
constexpr std::string_view k_frontend_name = "tavo-quillet";

// The services' environment, read in this order; a later file overrides an earlier one.
constexpr std::string_view k_env_dir = "/opt/tavo/env";
constexpr std::array<std::string_view, 3> k_env_files = {"general.env", "database.env",
                                                         "rabbitmq.env"};

template <class Table>
auto lookup(const Table& table, std::string_view name)
    -> std::optional<typename Table::value_type::second_type> {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const auto& entry) { return entry.first == name; });
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void remove_ignoring_failure(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::filesystem::path runtime_path(const config::CorlenConfig& config, std::string_view version) {
    return config::default_jres_dir(config) / fmt::format("temurin-{}", version) / "bin" / "java";
}

std::filesystem::path meta_path(const config::CorlenConfig& config, std::string_view name) {
    return config::default_jars_dir(config) / fmt::format("{}.meta.json", name);
}

// Sends `signal` to the service's process; one that has ended meanwhile counts as done. Without
// this check a refused signal (another user's process) would be waited out and called a stop.
error::Result<void> signal_service(std::string_view name, pid_t process, int signal) {
    if (::kill(process, signal) == 0 || errno == ESRCH) {
        return {};
    }
    const int failure = errno;
    std::string message = fmt::format("Cannot stop {} (PID {}): {}", name, process,
                                      std::generic_category().message(failure));
    if (failure == EPERM) {
        return std::unexpected(error::PermissionDenied{std::move(message)});
    }
    return std::unexpected(error::Internal{std::move(message)});
}

error::AppError unknown_service(std::string_view name) {
    return error::Validation{fmt::format("Unknown service: {}", name)};
}

// Later lines and later files win; a line without '=' sets nothing. Nor does one without a name:
// the launcher would refuse it, and one stray line must not keep the service from starting.
std::map<std::string, std::string> read_service_environment() {
    std::map<std::string, std::string> env;
    for (std::string_view file : k_env_files) {
        const auto text = infra::read_state_file(std::filesystem::path(k_env_dir) / file);
        if (!text) {
            continue;
        }
        for (std::string_view line : infra::split_lines(*text)) {
            line = infra::trim(line);
            const std::size_t equals = line.find('=');
            if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
                continue;
            }
            const std::string_view key = infra::trim(line.substr(0, equals));
            if (!key.empty()) {
                env.insert_or_assign(std::string(key),
                                     std::string(infra::trim(line.substr(equals + 1))));
            }
        }
    }
    return env;
}

// Opened here rather than left to the launcher so a new log is created 0666 before the umask,
// readable by the operators who tail it; relative to the open log folder and never through a
// link, since whoever owns that folder may plant one at the log's name.
error::Result<infra::UniqueFd> open_log_file(const infra::Directory& folder,
                                             const std::string& name) {
    const std::string path = (folder / name).string();
    // O_NONBLOCK: a FIFO planted there must not hold the start; it is refused after fstat.
    infra::UniqueFd fd(::openat(
        folder.fd(), name.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == ELOOP) {
            return std::unexpected(
                error::Io{std::make_error_code(std::errc::too_many_symbolic_link_levels),
                          path + " is a link where the program keeps a file: it is not followed"});
        }
        return std::unexpected(error::io_error_from_errno(path));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(path));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::invalid_argument),
                                         path + ": not a regular file"});
    }
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return std::unexpected(error::io_error_from_errno(path));
    }
    return fd;
}

error::Result<pid_t> launch(std::string_view name, const std::filesystem::path& runtime,
                            const std::filesystem::path& jar, const infra::UniqueFd& log) {
    infra::Command command{.argv = {runtime.string(), "-jar", jar.string()}};
    for (auto& [key, value] : read_service_environment()) {
        command.env.emplace_back(key, std::move(value));
    }
    auto pid = infra::spawn_detached(command, log.get());
    if (pid) {
        return pid;
    }
    const auto* io = pid.error().get_if<error::Io>();
    const std::string reason =
        io != nullptr ? io->code.message() : error::app_error_display(pid.error());
    return std::unexpected(error::Internal{fmt::format("Failed to start {}: {}", name, reason)});
}

ServiceStatus status_of(bool alive, bool jar_present) {
    if (alive) {
        return ServiceStatus::running;
    }
    return jar_present ? ServiceStatus::stopped : ServiceStatus::error;
}

// Any fault reading the build record just leaves the placeholder.
std::string image_of(std::string_view name) {
    const auto meta = read_local_jar_meta(name);
    if (meta && *meta) {
        return fmt::format("{}@{}", (*meta)->jar_file, (*meta)->short_sha);
    }
    return name == k_frontend_name ? "angular" : "not installed";
}

}  // namespace

std::vector<std::string> native_service_names() {
    std::vector<std::string> names(JAR_SERVICE_NAMES.begin(), JAR_SERVICE_NAMES.end());
    names.emplace_back(k_frontend_name);
    return names;
}

bool is_native_service_name(std::string_view name) {
    return name == k_frontend_name || is_jar_service_name(name);
}

bool is_jar_service_name(std::string_view name) {
    return std::find(JAR_SERVICE_NAMES.begin(), JAR_SERVICE_NAMES.end(), name) !=
           JAR_SERVICE_NAMES.end();
}

std::optional<std::string_view> required_java_version(std::string_view name) {
    return lookup(JAVA_VERSIONS, name);
}

std::optional<std::uint16_t> native_service_port(std::string_view name) {
    return lookup(NATIVE_SERVICE_PORTS, name);
}

std::string image_tag_version(std::string_view image) {
    const std::size_t colon = image.rfind(':');
    if (colon == std::string_view::npos) {
        return "unknown";
    }
    const std::string_view tag = image.substr(colon + 1);
    return tag.empty() || tag == "latest" ? "unknown" : std::string(tag);
}

error::Result<JarBuildMeta> parse_local_jar_meta(std::string_view text) {
    const auto parsed = infra::parse_json_strict(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    namespace record = infra::json_record;
    JarBuildMeta meta;
    const std::array<record::Field, 10> fields = {{
        {"service", true, record::text(meta.service)},
        {"short_sha", true, record::text(meta.short_sha)},
        {"commit_sha", true, record::text(meta.commit_sha)},
        {"build_id", true, record::text(meta.build_id)},
        {"built_at", true, record::text(meta.built_at)},
        {"jar_file", true, record::text(meta.jar_file)},
        {"original_jar", true, record::text(meta.original_jar)},
        {"java_version", true, record::text(meta.java_version)},
        {"artifact", false, record::optional_text(meta.artifact)},
        {"type", false, record::optional_text(meta.type)},
    }};
    return record::finish(record::read_object(*parsed, "JarBuildMeta", fields), std::move(meta));
}

error::Result<std::optional<JarBuildMeta>> read_local_jar_meta(std::string_view name) {
    if (!is_native_service_name(name)) {
        return std::unexpected(unknown_service(name));
    }
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    const auto path = meta_path(*config, name);
    if (!path_exists(path)) {
        return std::optional<JarBuildMeta>{};
    }
    const auto text = infra::read_state_file(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto meta = parse_local_jar_meta(*text);
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    return std::optional<JarBuildMeta>(std::move(*meta));
}

std::filesystem::path native_jar_path(const config::CorlenConfig& config, std::string_view name) {
    return config::default_jars_dir(config) / fmt::format("{}.jar", name);
}

std::filesystem::path native_log_path(const config::CorlenConfig& config, std::string_view name) {
    return config::default_native_logs_dir(config) / fmt::format("{}.log", name);
}

std::filesystem::path native_pid_path(const config::CorlenConfig& config, std::string_view name) {
    return config::default_native_logs_dir(config) / fmt::format("{}.pid", name);
}

std::optional<std::uint32_t> read_pid(const config::CorlenConfig& config, std::string_view name) {
    const auto text = infra::read_state_file(native_pid_path(config, name));
    if (!text) {
        return std::nullopt;
    }
    std::string_view digits = infra::trim(*text);
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid == 0 ||
        pid > static_cast<std::uint32_t>(INT_MAX)) {
        return std::nullopt;
    }
    return pid;
}

bool is_pid_alive(std::uint32_t pid) {
    // kill() reads 0 and negative numbers as process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    // Another user's process is still there: calling it dead would let a second JVM start on
    // the same port while the first one is lost track of.
    return errno == EPERM;
}

error::Result<void> start_native_service(std::string_view name,
                                         const config::CorlenConfig& config) {
    // Checked before any path is built from the name, so "../x" can reach nothing.
    if (!is_native_service_name(name)) {
        return std::unexpected(unknown_service(name));
    }
    const auto pid_path = native_pid_path(config, name);
    if (const auto pid = read_pid(config, name)) {
        if (is_pid_alive(*pid)) {
            return std::unexpected(error::Validation{
                fmt::format("Service {} is already running (PID {})", name, *pid)});
        }
        remove_ignoring_failure(pid_path);
    }
    const auto version = required_java_version(name);
    if (!version) {
        return std::unexpected(unknown_service(name));
    }
    const auto runtime = runtime_path(config, *version);
    if (!path_exists(runtime)) {
        return std::unexpected(error::NotFound{
            fmt::format("JRE {} not found. Run `tavo pull-jars` first.", *version)});
    }
    const auto jar = native_jar_path(config, name);
    if (!path_exists(jar)) {
        return std::unexpected(error::NotFound{fmt::format(
            "JAR for {} not found at {}. Run `tavo pull-jars` first.", name, jar.string())});
    }
    // The log folder is opened once; the log and the PID file are made relative to it.
    const auto folder = infra::make_real_directories(config::default_native_logs_dir(config), {});
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto log = open_log_file(*folder, native_log_path(config, name).filename().string());
    if (!log) {
        return std::unexpected(log.error());
    }
    const auto pid = launch(name, runtime, jar, *log);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    if (auto written =
            infra::write_file_atomic(*folder, pid_path.filename().string(), std::to_string(*pid));
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    infra::log::info(k_log_target, "Started {} (PID {})", name, *pid);
    return {};
}

error::Result<void> stop_native_service(std::string_view name, const config::CorlenConfig& config,
                                        std::chrono::milliseconds grace,
                                        std::chrono::milliseconds poll) {
    if (!is_native_service_name(name)) {
        return std::unexpected(unknown_service(name));
    }
    const auto pid_path = native_pid_path(config, name);
    const auto pid = read_pid(config, name);
    if (!pid) {
        return std::unexpected(
            error::NotFound{fmt::format("No PID file for {}. Is it running?", name)});
    }
    if (!is_pid_alive(*pid)) {
        remove_ignoring_failure(pid_path);
        return {};
    }
    infra::log::info(k_log_target, "Stopping {} (PID {})...", name, *pid);
    const auto process = static_cast<pid_t>(*pid);
    if (auto sent = signal_service(name, process, SIGTERM); !sent) {
        return sent;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (is_pid_alive(*pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            infra::log::warn(k_log_target, "{} (PID {}) did not stop within {}s, sending SIGKILL",
                             name, *pid,
                             std::chrono::duration_cast<std::chrono::seconds>(grace).count());
            if (auto sent = signal_service(name, process, SIGKILL); !sent) {
                return sent;
            }
            std::this_thread::sleep_for(poll);
            break;
        }
        std::this_thread::sleep_for(poll);
    }
    remove_ignoring_failure(pid_path);
    infra::log::info(k_log_target, "Stopped {}", name);
    return {};
}

HealthAnswer probe_native_health(std::string_view name, std::uint16_t port,
                                 std::chrono::milliseconds timeout) {
    HealthAnswer answer{.name = std::string(name)};
    const auto response =
        infra::http_get(fmt::format("http://127.0.0.1:{}/actuator/health", port), timeout);
    if (!response) {
        return answer;
    }
    answer.elapsed_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, static_cast<std::int64_t>(response->time_to_headers.count())));
    if (response->status < 200 || response->status > 299 || !response->body_complete) {
        answer.health = HealthStatus::unhealthy;
        return answer;
    }
    // A service without the JSON health endpoint that still answers 2xx counts as healthy.
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded()) {
        answer.health = HealthStatus::healthy;
        return answer;
    }
    const auto status = body.is_object() ? body.find("status") : body.end();
    const bool up = status != body.end() && *status == "UP";
    answer.health = up ? HealthStatus::healthy : HealthStatus::unhealthy;
    return answer;
}

std::vector<ServiceInfo> list_native_services(const config::CorlenConfig& config,
                                              std::chrono::milliseconds probe_timeout) {
    std::vector<ServiceInfo> services;
    std::vector<std::pair<std::size_t, std::uint16_t>> probes;  // record index, port
    for (const std::string& name : native_service_names()) {
        const auto pid = read_pid(config, name);
        const bool alive = pid && is_pid_alive(*pid);
        const auto port = native_service_port(name);
        ServiceInfo info{.name = name};
        info.status = status_of(alive, path_exists(native_jar_path(config, name)));
        info.image = image_of(name);
        info.ports = {port ? fmt::format("{}:{}", *port, *port) : std::string()};
        info.container_name = alive ? fmt::format("PID:{}", *pid) : std::string();
        if (port && alive) {
            probes.emplace_back(services.size(), *port);
        }
        services.push_back(std::move(info));
    }

    std::vector<std::function<HealthAnswer()>> calls;
    for (const auto& [index, port] : probes) {
        calls.emplace_back([name = services[index].name, port = port, probe_timeout] {
            return probe_native_health(name, port, probe_timeout);
        });
    }
    const auto answers = run_health_probes(calls);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const HealthAnswer& answer = answers[i];
        if (answer.health) {
            ServiceInfo& info = services[probes[i].first];
            info.health = answer.health;
            info.health_response_ms = answer.elapsed_ms;
        }
    }
    return services;
}

}  // namespace corlen::services::native
