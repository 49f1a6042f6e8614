#include "daemon/loops/loop.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/steady_timer.hpp>

#include "infra/logging.hpp"

namespace corlen::daemon {

namespace log = infra::log;

struct LoopHandle::State {
    State(std::string_view loop_name, Schedule due, Pass work, asio::io_context& io,
          infra::BlockingPool& passes)
        : name(loop_name),
          schedule(std::move(due)),
          pass(std::move(work)),
          pool(passes),
          timer(std::make_unique<asio::steady_timer>(io)) {}

    // Constant after construction; the schedule and the pass are called by one thread at a time.
    const std::string name;
    Schedule schedule;
    Pass pass;
    infra::BlockingPool& pool;

    // State below is protected by `mutex`. Once `stopped`, neither the timer's context nor the
    // pool is touched again, so both may go away while a pass still runs.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::unique_ptr<asio::steady_timer> timer;  // gone once stopped
    bool stopped = false;
    bool pass_running = false;
    bool ended = false;
};

namespace {

using State = LoopHandle::State;
using Lock = std::unique_lock<std::mutex>;

void end(State& state) {
    state.ended = true;
    state.timer.reset();
    state.changed.notify_all();
}

// The next due time, or nothing: a schedule that throws ends its loop, as it cannot say when
// the next pass would be.
std::optional<LoopClock::time_point> ask_schedule(State& state) {
    try {
        return state.schedule();
    } catch (const std::exception& failure) {
        log::error(k_loop_target, "{}: cannot schedule the next pass: {}", state.name,
                   failure.what());
    } catch (...) {
        log::error(k_loop_target, "{}: cannot schedule the next pass", state.name);
    }
    return std::nullopt;
}

void run_pass(const std::shared_ptr<State>& state);

// Called with `mutex` held, on a loop that is not stopped.
void arm(const std::shared_ptr<State>& state, std::optional<LoopClock::time_point> due) {
    if (!due) {
        end(*state);
        return;
    }
    state->timer->expires_at(*due);
    state->timer->async_wait([state](const std::error_code&) {
        const Lock lock(state->mutex);
        if (state->stopped) {
            return;
        }
        state->pass_running = true;
        try {
            state->pool.submit([state] { run_pass(state); });
        } catch (const std::system_error& failure) {
            // Not even one pool thread: this pass is lost, the next one may find a thread.
            log::error(k_loop_target, "{}: cannot run a pass: {}", state->name, failure.what());
            state->pass_running = false;
            arm(state, ask_schedule(*state));
        }
    });
}

void run_pass(const std::shared_ptr<State>& state) {
    {
        // Stopped while the pass waited for a pool thread.
        const Lock lock(state->mutex);
        if (state->stopped) {
            state->pass_running = false;
            end(*state);
            return;
        }
    }
    try {
        state->pass();
    } catch (const std::exception& failure) {
        log::error(k_loop_target, "{}: pass failed: {}", state->name, failure.what());
    } catch (...) {
        log::error(k_loop_target, "{}: pass failed", state->name);
    }
    const auto due = ask_schedule(*state);
    const Lock lock(state->mutex);
    state->pass_running = false;
    if (state->stopped) {
        end(*state);
        return;
    }
    arm(state, due);
}

}  // namespace

FixedRate::FixedRate(LoopClock::duration period, LoopClock::time_point start)
    : m_period(period), m_due(start) {}

LoopClock::time_point FixedRate::next() {
    m_due += m_period;
    return m_due;
}

Schedule fixed_rate(LoopClock::duration period) {
    return [rate = FixedRate(period, LoopClock::now())]() mutable {
        return std::optional(rate.next());
    };
}

void LoopHandle::stop() {
    const Lock lock(m_state->mutex);
    if (m_state->stopped) {
        return;
    }
    m_state->stopped = true;
    // Dropping the timer cancels its wait; the handler then finds the loop stopped.
    m_state->timer.reset();
    if (!m_state->pass_running) {
        end(*m_state);
    }
}

bool LoopHandle::wait_ended(std::chrono::milliseconds limit) const {
    Lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->ended; });
}

LoopHost::LoopHost(asio::io_context& context, std::size_t max_threads)
    : m_context(context), m_pool(max_threads) {}

LoopHost::~LoopHost() {
    for (LoopHandle& loop : m_loops) {
        loop.stop();
    }
    m_pool.detach();
}

LoopHandle LoopHost::start(std::string_view name, Schedule schedule, Pass pass) {
    auto state =
        std::make_shared<State>(name, std::move(schedule), std::move(pass), m_context, m_pool);
    const auto due = ask_schedule(*state);
    {
        const Lock lock(state->mutex);
        arm(state, due);
    }
    m_loops.push_back(LoopHandle(state));
    return LoopHandle(std::move(state));
}

}  // namespace corlen::daemon
