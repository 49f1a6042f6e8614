// The scheduling of the daemon's background loops: each loop is a series of passes, one at a
// time, whose due times a timer of the runtime waits for and whose work runs on a blocking pool,
// so a pass that waits on the network, the engine or a backup holds neither a runtime worker nor
// any other loop.
//
// Thread safety: a `LoopHandle` and a `LoopHost` may be used from any thread; a loop's schedule
// and pass are called one at a time, never concurrently with themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "config/time_stamp.hpp"
#include "infra/blocking_pool.hpp"

namespace corlen::daemon {

using LoopClock = std::chrono::steady_clock;

// The wall clock of a pass, which tests set.
using UtcClock = std::function<config::UtcTime()>;

// The log target of the loops and the remote commands.
inline constexpr std::string_view k_loop_target = "tavo_corlen::daemon::scheduler";

// The longest period a loop takes: a longer one configured (centuries of minutes or hours) is
// cut to it, as the clock could not count that far.
inline constexpr std::chrono::hours k_longest_period{24 * 365 * 100};

// `count` times `Unit` as a loop's period, at most `k_longest_period`.
template <class Unit>
[[nodiscard]] LoopClock::duration loop_period(std::uint64_t count) {
    const auto most = static_cast<std::uint64_t>(k_longest_period / Unit(1));
    return count >= most ? LoopClock::duration(k_longest_period)
                         : LoopClock::duration(Unit(static_cast<typename Unit::rep>(count)));
}

// `period` counted in `Unit`s for a start line: "24", or "0.25" for a part of one.
template <class Unit>
[[nodiscard]] std::string period_text(LoopClock::duration period) {
    if (period % Unit(1) == LoopClock::duration::zero()) {
        return fmt::format("{}", std::chrono::duration_cast<Unit>(period).count());
    }
    return fmt::format("{:g}",
                       std::chrono::duration<double, typename Unit::period>(period).count());
}

// When the next pass is due; nothing ends the loop. A time already past is due at once.
using Schedule = std::function<std::optional<LoopClock::time_point>()>;

// One pass. It logs its own failures; an exception that escapes it is logged and the loop goes
// on as planned.
using Pass = std::function<void()>;

// The due times of a fixed-rate timer whose first tick, at `start`, is consumed without a pass:
// `start + period`, `start + 2 * period`, ... They keep their grid whatever the passes take, so
// times that fell due during a long pass are due at once, one after another: none is skipped.
class FixedRate {
  public:
    FixedRate(LoopClock::duration period, LoopClock::time_point start);

    [[nodiscard]] LoopClock::time_point next();

  private:
    LoopClock::duration m_period;
    LoopClock::time_point m_due;
};

// A `Schedule` of `FixedRate` from now.
[[nodiscard]] Schedule fixed_rate(LoopClock::duration period);

// A started loop.
class LoopHandle {
  public:
    // No pass starts after this; a pass under way runs to its end. Repeating it changes nothing.
    void stop();

    // Whether the loop has ended within `limit`: stopped and its last pass over, or its schedule
    // gave no further time.
    [[nodiscard]] bool wait_ended(std::chrono::milliseconds limit) const;

    // Opaque: shared by the handle, the timer's handler and the pass under way.
    struct State;

  private:
    friend class LoopHost;
    explicit LoopHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;
};

// Where loops run: the timers of `context` and a blocking pool of its own for the passes.
class LoopHost {
  public:
    // One pool thread per loop is enough: a loop has one pass under way at most.
    explicit LoopHost(asio::io_context& context, std::size_t max_threads = 8);

    // Stops every loop started here and leaves the passes under way (a backup, say) to end on
    // their own or with the process; waits for none.
    ~LoopHost();

    LoopHost(const LoopHost&) = delete;
    LoopHost& operator=(const LoopHost&) = delete;

    // Starts the loop `name` (for log lines): `schedule` is asked for the first due time now, and
    // for each next one right after a pass.
    LoopHandle start(std::string_view name, Schedule schedule, Pass pass);

  private:
    // Constant after construction.
    asio::io_context& m_context;
    infra::BlockingPool m_pool;

    std::vector<LoopHandle> m_loops;  // touched only by the owner's thread
};

}  // namespace corlen::daemon
