// The LAN binary-log shipping loop: at a fixed period it ships the MySQL server's closed binary
// logs to the LAN share, when the configuration of that moment asks for it.
//
// Thread safety: no state of its own; a shipping under way elsewhere refuses this one.
#pragma once

#include <chrono>
#include <optional>

#include "backup/binlog.hpp"
#include "daemon/loops/loop.hpp"
#include "error/error.hpp"

namespace corlen::daemon {

// What one pass did.
struct BinlogPass {
    enum class End {
        no_config,  // the configuration could not be read
        disabled,   // the share, the shipping or the share's path is off or empty
        shipped,    // `ship_binlogs_to_lan` gave `result` (which may hold no file)
        failed,     // it failed with `error`
    };
    End end = End::disabled;
    std::optional<backup::BinlogShipResult> result;
    std::optional<error::AppError> error;
};

// One pass: reads the configuration and, when the LAN share and the shipping are both on and
// the share has a path, ships; logs what came of it. Never fails.
[[nodiscard]] BinlogPass lan_binlog_pass();

// The loop's period: `interval_hours` of the schedule in force, or 1 when that is 0.
[[nodiscard]] LoopClock::duration lan_binlog_period(std::uint32_t interval_hours);

// Logs the start line and starts the loop on `host`; the first pass comes one `period` after
// now.
void start_lan_binlog_loop(LoopHost& host, LoopClock::duration period);

}  // namespace corlen::daemon
