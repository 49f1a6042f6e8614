// The blocking pool: a job that blocks never holds up the next one, and the pool's end waits for
// what it was given.
#include "infra/blocking_pool.hpp"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

namespace corlen::infra {
namespace {

TEST(BlockingPoolTest, BlockedJobsDoNotHoldUpLaterOnes) {
    constexpr int k_jobs = 40;
    std::latch all_running(k_jobs);
    std::latch release(1);
    std::atomic<int> finished = 0;
    {
        BlockingPool pool;
        for (int i = 0; i < k_jobs; ++i) {
            pool.submit([&] {
                all_running.count_down();
                release.wait();
                ++finished;
            });
        }
        // Every job runs at once, each on a thread of its own; none waits for another to end.
        all_running.wait();
        release.count_down();
    }
    EXPECT_EQ(finished, k_jobs);
}

TEST(BlockingPoolTest, AtItsLimitJobsQueueAndTheEndRunsThemAll) {
    std::atomic<int> finished = 0;
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    {
        BlockingPool pool(2, std::chrono::milliseconds(10));
        for (int i = 0; i < 20; ++i) {
            pool.submit([&] {
                most = std::max(most.load(), ++running);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                ++finished;
            });
        }
    }
    EXPECT_EQ(finished, 20);
    EXPECT_LE(most, 2);
}

TEST(BlockingPoolTest, FullQueueRefusesWhatIsOfferedAndKeepsWhatItHolds) {
    std::latch release(1);
    std::latch running(2);
    std::atomic<int> finished = 0;
    const auto job = [&] {
        running.count_down();
        release.wait();
        ++finished;
    };
    {
        BlockingPool pool(2, std::chrono::seconds(10), 3);
        EXPECT_TRUE(pool.try_submit(job));
        EXPECT_TRUE(pool.try_submit(job));
        running.wait();  // both threads busy
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(pool.try_submit(job)) << i;
        }
        EXPECT_FALSE(pool.try_submit([&] { finished += 100; }));
        pool.submit(job);  // unbounded, for work that must run
        release.count_down();
    }
    EXPECT_EQ(finished, 6);
}

TEST(BlockingPoolTest, IdleThreadsEndAndNewOnesStartWhenNeeded) {
    BlockingPool pool(4, std::chrono::milliseconds(1));
    for (int round = 0; round < 3; ++round) {
        std::latch done(1);
        pool.submit([&] { done.count_down(); });
        done.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(BlockingPoolTest, DetachedPoolEndsWithoutWaitingAndItsJobsStillFinish) {
    std::latch release(1);
    std::atomic<bool> finished = false;
    std::latch ended(1);
    {
        BlockingPool pool;
        pool.submit([&] {
            release.wait();
            finished = true;
            ended.count_down();
        });
        pool.detach();
    }
    EXPECT_FALSE(finished) << "the pool's end did not wait";
    release.count_down();
    ended.wait();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace corlen::infra
