#include "daemon/start_config.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <syslog.h>

#include "config/rules.hpp"
#include "infra/logging.hpp"

namespace corlen::daemon {
namespace {

constexpr std::string_view k_target = "tavo_corlen::daemon";

void tell_system_log(const std::string& text) {
    ::openlog("tavo-corlen", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", text.c_str());
    ::closelog();
}

void tell_standard_error(const std::string& text) {
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
}

}  // namespace

void report_start_failure(const std::string& text) {
    tell_standard_error(text);
    infra::log::error(k_target, "{}", text);
    tell_system_log(text);
}

std::optional<StartConfig> read_start_config() {
    const auto refuse = [](const error::AppError& reason) {
        report_start_failure(
            fmt::format("Cannot start: the configuration file {} cannot be used: {}",
                        config::config_file_path().string(), error::reason_text(reason)));
        return std::nullopt;
    };
    auto loaded = config::read_config_file();
    if (!loaded) {
        return refuse(loaded.error());
    }
    // A misspelt key leaves its setting at the default: the daemon may then refuse every
    // request, or serve on another port, with no other hint.
    if (const std::string unknown = config::unknown_keys_text(loaded->unknown_keys);
        !unknown.empty()) {
        tell_standard_error(unknown);
        infra::log::warn(k_target, "{}", unknown);
    }
    config::DaemonConfig settings = loaded->config.daemon.value_or(config::default_daemon_config());
    if (auto port = config::check_daemon_port(settings.port); !port) {
        return refuse(port.error());
    }
    return StartConfig{std::move(loaded->config), std::move(settings)};
}

}  // namespace corlen::daemon
