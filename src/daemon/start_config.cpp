#include "daemon/start_config.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <syslog.h>

#include "infra/logging.hpp"

namespace corlen::daemon {
namespace {

constexpr std::string_view k_target = "tavo_corlen::daemon";

// The service's standard error may go to a file of its own; the journal keeps the reason next to
// the manager's own record of the failed start.
void tell_system_log(const std::string& text) {
    ::openlog("tavo-corlen", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", text.c_str());
    ::closelog();
}

}  // namespace

std::optional<StartConfig> read_start_config() {
    auto loaded = config::load_config();
    if (!loaded) {
        const std::string text =
            fmt::format("Cannot start: the configuration file {} cannot be used: {}",
                        config::config_file_path().string(), error::reason_text(loaded.error()));
        fmt::print(stderr, "{}\n", text);
        std::fflush(stderr);
        infra::log::error(k_target, "{}", text);
        tell_system_log(text);
        return std::nullopt;
    }
    config::DaemonConfig settings = loaded->daemon.value_or(config::default_daemon_config());
    return StartConfig{std::move(*loaded), std::move(settings)};
}

}  // namespace corlen::daemon
