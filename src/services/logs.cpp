#include "services/logs.hpp"

#include <sys/stat.h>

#include "config/config.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"
#include "services/control.hpp"
#include "services/native/native.hpp"

namespace corlen::services {
namespace {

error::Result<std::string> native_logs(const config::CorlenConfig& config, std::string_view name,
                                       std::optional<std::uint64_t> count) {
    if (!native::is_native_service_name(name)) {
        return std::unexpected(error::Validation{"Unknown service: " + std::string(name)});
    }
    const auto path = native::native_log_path(config, name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "No log file found for " + std::string(name);
    }
    auto text = infra::read_text_file(path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return infra::last_lines(*text, count);
}

error::Result<std::string> docker_logs(std::string_view name, std::optional<std::uint64_t> count,
                                       std::optional<std::int64_t> since,
                                       std::optional<std::int64_t> until) {
    auto client = connect_for_container(name);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    infra::LogOptions options;
    options.since = since.value_or(0);
    options.until = until.value_or(0);
    options.tail = count;
    std::string text;
    auto streamed =
        (*client)->container_logs(name, options, [&](infra::LogStream, std::string_view chunk) {
            // Chunk by chunk: a character split across two chunks becomes replacements.
            text += infra::decode_utf8_lossy(chunk);
        });
    if (!streamed) {
        const auto* docker = streamed.error().get_if<error::Docker>();
        return std::unexpected(error::Docker{
            "Failed to read logs: " +
            (docker != nullptr ? docker->message : error::app_error_display(streamed.error()))});
    }
    return text;
}

}  // namespace

error::Result<std::string> fetch_service_logs(std::string_view name,
                                              std::optional<std::uint64_t> lines,
                                              std::optional<std::int64_t> since,
                                              std::optional<std::int64_t> until) {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    if (config->deployment_mode == config::DeploymentMode::native) {
        return native_logs(*config, name, lines);
    }
    return docker_logs(name, lines, since, until);
}

}  // namespace corlen::services
