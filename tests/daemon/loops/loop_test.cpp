// The scheduling of the loops on a real runtime: due times, passes one at a time on the pool, a
// failing pass, and stopping.
#include "daemon/loops/loop.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "daemon/loops/binlog_loop.hpp"
#include "daemon/loops/loop_fixtures.hpp"
#include "infra/runtime.hpp"
#include "support/child.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;

// The answers depend only on the period, the start and the number of calls; `next` is given no
// current time. Hence a fixed start is enough here, and the results can be compared exactly.
TEST(FixedRateTest, FirstTickIsConsumedAndTheGridHolds) {
    const LoopClock::time_point start{};
    FixedRate rate(10s, start);
    EXPECT_EQ(rate.next(), start + 10s) << "one period after start, not at start";
    EXPECT_EQ(rate.next(), start + 20s);
    // However late it is asked (after a long pass), the next time stays on the grid: the times
    // that fell due meanwhile come one after another, none skipped.
    EXPECT_EQ(rate.next(), start + 30s);
    EXPECT_EQ(rate.next(), start + 40s);
}

// A count too large for the clock must become the longest period. In 64-bit nanoseconds, which end
// near 9.2e18, 4'294'967'295 minutes would be about 2.6e20 and would overflow.
TEST(LoopPeriodTest, ConfiguredCountsAndTheirText) {
    EXPECT_EQ(loop_period<std::chrono::minutes>(15), 15min);
    EXPECT_EQ(loop_period<std::chrono::hours>(24), 24h);
    // Beyond what the clock counts: cut, never wrapped into a short or negative period.
    EXPECT_EQ(loop_period<std::chrono::minutes>(4'294'967'295), k_longest_period);
    EXPECT_EQ(loop_period<std::chrono::hours>(4'294'967'295), k_longest_period);
    EXPECT_EQ(period_text<std::chrono::seconds>(10s), "10");
    EXPECT_EQ(period_text<std::chrono::minutes>(15min), "15");
    EXPECT_EQ(period_text<std::chrono::hours>(24h), "24");
    // A period that is no whole number of the unit keeps its fraction: 250 ms over 1 s gives 0.25,
    // while whole counts print without a decimal point.
    EXPECT_EQ(period_text<std::chrono::seconds>(250ms), "0.25");
}

TEST(LoopPeriodTest, LanBinlogLoopEveryIntervalAtLeastHourly) {
    EXPECT_EQ(lan_binlog_period(24), 24h);
    EXPECT_EQ(lan_binlog_period(6), 6h);
    // Zero is raised to one hour; a period of zero would make each next time due at once and the
    // loop would spin.
    EXPECT_EQ(lan_binlog_period(0), 1h);
}

class LoopHostTest : public LoopTestBase {
  protected:
    // A schedule giving `count` times already past, then one an hour away.
    static Schedule past_times(int count) {
        // The counter lives in the closure, hence `mutable`. With `count` 2 the calls see 2, 1 and
        // 0: two past times, then one an hour ahead. Ending on a far time and not on `nullopt`
        // keeps the loop alive, so a test can show that `stop` is what ends it.
        return [count]() mutable -> std::optional<LoopClock::time_point> {
            return count-- > 0 ? LoopClock::time_point{} : LoopClock::now() + 1h;
        };
    }
};

TEST_F(LoopHostTest, PassesRunOneAtATimeAwayFromTheRuntimeAndSurviveTheirFailures) {
    std::atomic<int> passes = 0;
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    std::atomic<bool> on_worker = false;
    std::promise<std::thread::id> worker;
    // A handler posted to the context runs on a runtime thread. Waiting for its answer makes the
    // id known before the loop starts, so the first pass can already be compared with it.
    asio::post(m_runtime->context(), [&] { worker.set_value(std::this_thread::get_id()); });
    const std::thread::id a_worker = worker.get_future().get();

    LoopHandle loop = host().start("test loop", past_times(6), [&] {
        // `running++` yields the value before the increment, so anything above 0 means another
        // pass is still inside.
        overlapped = overlapped || running++ > 0;
        on_worker = on_worker || std::this_thread::get_id() == a_worker;
        // Holds the pass open long enough for an overlapping one to show.
        std::this_thread::sleep_for(5ms);
        const int number = ++passes;
        // Lowered before the throws below; otherwise pass 2 would leave it at 1 and pass 3 would
        // count as an overlap.
        --running;
        // Every kind of failure a pass could let out.
        if (number == 2) {
            throw std::runtime_error("boom");
        }
        if (number == 4) {
            // An int is no `std::exception`, so a handler for that type alone would let it
            // through.
            throw 42;
        }
    });
    // Six is reached only if the loop outlives the failures of passes 2 and 4.
    ASSERT_TRUE(testutil::eventually([&] { return passes == 6; }));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(on_worker) << "a pass held a runtime worker";
    loop.stop();
    EXPECT_TRUE(loop.wait_ended(5s));
    EXPECT_EQ(passes, 6) << "the next time was an hour away";
}

TEST_F(LoopHostTest, WaitsForTheDueTimeAndStopsAtOnceWhileWaiting) {
    std::atomic<int> passes = 0;
    LoopHandle loop = host().start("idle", fixed_rate(1h), [&] { ++passes; });
    // False means that the loop was still going when the 50 ms ran out.
    EXPECT_FALSE(loop.wait_ended(50ms));
    loop.stop();
    EXPECT_TRUE(loop.wait_ended(5s)) << "the wait ends with the stop";
    // A second stop, on a loop that has already ended, must do no harm.
    loop.stop();
    EXPECT_EQ(passes, 0) << "no pass at start";
}

TEST_F(LoopHostTest, StopDuringAPassLetsItFinishAndStartsNoOther) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> passes = 0;
    LoopHandle loop = host().start("busy", past_times(5), [&] {
        // Only the first pass blocks. A later one would run straight through and be caught by the
        // count at the end.
        if (++passes == 1) {
            entered.set_value();
            released.wait();
        }
    });
    // The stop must fall inside a pass, so the test waits until the first one has begun.
    entered.get_future().wait();
    loop.stop();
    EXPECT_FALSE(loop.wait_ended(50ms)) << "the pass under way is not cut off";
    release.set_value();
    EXPECT_TRUE(loop.wait_ended(5s));
    EXPECT_EQ(passes, 1);
}

TEST_F(LoopHostTest, ScheduleThatEndsOrFailsEndsTheLoop) {
    const LogFile log;
    std::atomic<int> passes = 0;
    LoopHandle finite = host().start(
        "finite",
        [calls = 0]() mutable -> std::optional<LoopClock::time_point> {
            // Calls 1 and 2 give a time due now and call 3 gives none, hence exactly two passes.
            return ++calls <= 2 ? std::optional(LoopClock::now()) : std::nullopt;
        },
        [&] { ++passes; });
    EXPECT_TRUE(finite.wait_ended(5s));
    EXPECT_EQ(passes, 2);

    LoopHandle broken = host().start(
        "broken", []() -> std::optional<LoopClock::time_point> { throw std::runtime_error("x"); },
        [&] { ++passes; });
    EXPECT_TRUE(broken.wait_ended(5s));
    EXPECT_EQ(passes, 2);
    // The exact match also shows that a schedule ending with `nullopt` logs nothing at warning or
    // error level, or any other level kept in the file.
    EXPECT_EQ(log.loop_lines(),
              (std::vector<std::string>{"ERROR broken: cannot schedule the next pass: x"}));
}

TEST_F(LoopHostTest, PassFailuresAreLoggedWithTheLoopsName) {
    const LogFile log;
    LoopHandle loop = host().start("Failing loop", past_times(2),
                                   [] { throw std::runtime_error("disk on fire"); });
    // Waits for the lines and not for a pass count, since a failure can be logged only after its
    // pass has thrown.
    ASSERT_TRUE(testutil::eventually([&] { return log.loop_lines().size() == 2; }));
    loop.stop();
    EXPECT_EQ(log.loop_lines(),
              (std::vector<std::string>{"ERROR Failing loop: pass failed: disk on fire",
                                        "ERROR Failing loop: pass failed: disk on fire"}));
}

TEST_F(LoopHostTest, DroppingTheHostStopsItsLoopsWithoutWaitingForAPass) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> passes = 0;
    LoopHandle waiting = host().start("waiting", fixed_rate(1h), [&] { ++passes; });
    LoopHandle busy = host().start("busy", past_times(5), [&] {
        if (++passes == 1) {
            entered.set_value();
            released.wait();
        }
    });
    entered.get_future().wait();
    m_host.reset();  // returns although a pass is under way
    // With a bound of zero, the waiting loop must have ended by the time `reset` returned.
    EXPECT_TRUE(waiting.wait_ended(0ms));
    EXPECT_FALSE(busy.wait_ended(0ms));
    release.set_value();
    // The handle still works after its host is gone. The wait is also needed because the pass uses
    // this test's locals by reference.
    EXPECT_TRUE(busy.wait_ended(5s));
    EXPECT_EQ(passes, 1);
}

}  // namespace
}  // namespace corlen::daemon
