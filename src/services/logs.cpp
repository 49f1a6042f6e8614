#include "services/logs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"
#include "services/control.hpp"
#include "services/native/native.hpp"

namespace corlen::services {
namespace {

// The note before a log cut to its newest `kept` bytes of `total`.
std::string truncated(std::string kept, std::uint64_t total) {
    return fmt::format("[log truncated: the last {} of {} bytes shown]\n{}", kept.size(), total,
                       kept);
}

error::Result<std::string> native_logs(const config::CorlenConfig& config, std::string_view name,
                                       std::optional<std::uint64_t> count, std::size_t max_bytes) {
    if (!native::is_native_service_name(name)) {
        return std::unexpected(error::Validation{"Unknown service: " + std::string(name)});
    }
    const auto path = native::native_log_path(config, name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "No log file found for " + std::string(name);
    }
    auto tail = infra::read_text_file_tail(path, max_bytes);
    if (!tail) {
        return std::unexpected(std::move(tail.error()));
    }
    const bool cut = tail->size > tail->text.size();
    // The lines asked for may all lie in the part read, whatever the file's size.
    if (!cut || (count && *count <= infra::split_lines(tail->text).size())) {
        return infra::last_lines(tail->text, count);
    }
    return truncated(infra::last_lines(tail->text, std::nullopt), tail->size);
}

error::Result<std::string> docker_logs(std::string_view name, std::optional<std::uint64_t> count,
                                       std::optional<std::int64_t> since,
                                       std::optional<std::int64_t> until, std::size_t max_bytes) {
    auto client = connect_for_container(name);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    infra::LogOptions options;
    options.since = since.value_or(0);
    options.until = until.value_or(0);
    options.tail = count;
    // The newest bytes only, however much the engine sends; decoded once at the end, so a
    // character split between two chunks stays whole.
    std::string bytes;
    std::uint64_t total = 0;
    auto streamed =
        (*client)->container_logs(name, options, [&](infra::LogStream, std::string_view chunk) {
            total += chunk.size();
            bytes += chunk;
            if (bytes.size() > 2 * max_bytes) {
                bytes.erase(0, bytes.size() - max_bytes - 1);
            }
        });
    if (!streamed) {
        const auto* docker = streamed.error().get_if<error::Docker>();
        return std::unexpected(error::Docker{
            "Failed to read logs: " +
            (docker != nullptr ? docker->message : error::app_error_display(streamed.error()))});
    }
    if (total <= max_bytes) {
        return infra::decode_utf8_lossy(bytes);
    }
    return truncated(infra::decode_utf8_lossy(infra::newest_lines_within(bytes, max_bytes)), total);
}

}  // namespace

error::Result<std::string> fetch_service_logs(std::string_view name,
                                              std::optional<std::uint64_t> lines,
                                              std::optional<std::int64_t> since,
                                              std::optional<std::int64_t> until,
                                              std::size_t max_bytes) {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    if (config->deployment_mode == config::DeploymentMode::native) {
        return native_logs(*config, name, lines, max_bytes);
    }
    return docker_logs(name, lines, since, until, max_bytes);
}

}  // namespace corlen::services
