/*
 * Runs one shipping of binary logs to the LAN share per tick and turns each way it can end into a
 * `BinlogPass`. The configuration is read afresh in each pass, so switching the shipping on or off
 * takes effect at the next tick, whereas the period stays as given when the loop started. Nothing
 * is kept between passes.
 */
#include "daemon/loops/binlog_loop.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "infra/logging.hpp"

namespace corlen::daemon {

namespace log = infra::log;

BinlogPass lan_binlog_pass() {
    const auto config = config::load_config();
    if (!config) {
        log::warn(k_loop_target, "LAN binlog shipping: failed to load config: {}",
                  error::app_error_display(config.error()));
        return {.end = BinlogPass::End::no_config};
    }
    const config::LanConfig& lan = config->lan;
    if (!lan.enabled || !lan.binlog_enabled || lan.path.empty()) {
        log::debug(k_loop_target, "LAN binlog shipping: disabled, skipping");
        return {.end = BinlogPass::End::disabled};
    }
    auto shipped = backup::ship_binlogs_to_lan();
    if (!shipped) {
        log::error(k_loop_target, "LAN binlog shipping: failed: {}",
                   error::app_error_display(shipped.error()));
        // The error is moved out only after the log line above has used its text.
        return {.end = BinlogPass::End::failed, .error = std::move(shipped.error())};
    }
    // The shipping logs each file's failure where it happens.
    if (shipped->files_shipped > 0) {
        log::info(k_loop_target, "LAN binlog shipping: shipped {} files ({} bytes) in {}s",
                  shipped->files_shipped, shipped->bytes_shipped, shipped->duration_seconds);
    }
    return {.end = BinlogPass::End::shipped, .result = std::move(*shipped)};
}

LoopClock::duration lan_binlog_period(std::uint32_t interval_hours) {
    // The floor of 1 keeps a configured 0 from giving a zero period, with which `fixed_rate` would
    // be due again at once without end: 0 and 1 both give one hour, 6 gives six.
    return loop_period<std::chrono::hours>(std::max<std::uint32_t>(1, interval_hours));
}

void start_lan_binlog_loop(LoopHost& host, LoopClock::duration period) {
    log::info(k_loop_target, "LAN binlog shipping loop started: every {}h",
              period_text<std::chrono::hours>(period));
    host.start("LAN binlog shipping", fixed_rate(period), [] { (void)lan_binlog_pass(); });
}

}  // namespace corlen::daemon
