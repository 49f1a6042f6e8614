#include "infra/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corlen::infra {

struct BlockingPool::State {
    // Constant after construction.
    std::size_t max_threads;
    std::chrono::milliseconds keep_idle;
    std::size_t max_queued;

    // State below is protected by `mutex`.
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_ended;
    std::deque<Job> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    bool detached = false;
};

namespace {

void work(const std::shared_ptr<BlockingPool::State>& state);

// Queues `job` and wakes or starts a thread for it; under the state's mutex.
void push(const std::shared_ptr<BlockingPool::State>& state, BlockingPool::Job job) {
    state->queue.push_back(std::move(job));
    if (state->idle >= state->queue.size() || state->threads >= state->max_threads) {
        state->work_ready.notify_one();
        return;
    }
    // Detached: a thread owns its share of the state, and the destructor waits for the count.
    try {
        std::thread(work, state).detach();
        ++state->threads;
    } catch (const std::system_error&) {
        if (state->threads == 0) {
            state->queue.pop_back();
            throw;
        }
    }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_idle,
                           std::size_t max_queued)
    : m_state(std::make_shared<State>()) {
    m_state->max_threads = std::max<std::size_t>(1, max_threads);
    m_state->keep_idle = keep_idle;
    m_state->max_queued = max_queued;
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(m_state->mutex);
    m_state->stopping = true;
    m_state->work_ready.notify_all();
    if (!m_state->detached) {
        m_state->all_ended.wait(lock, [&] { return m_state->threads == 0; });
    }
}

void BlockingPool::detach() {
    const std::lock_guard lock(m_state->mutex);
    m_state->detached = true;
}

void BlockingPool::submit(Job job) {
    const std::lock_guard lock(m_state->mutex);
    push(m_state, std::move(job));
}

bool BlockingPool::try_submit(Job job) {
    const std::lock_guard lock(m_state->mutex);
    // Jobs beyond the idle threads wait for a busy one.
    if (m_state->threads >= m_state->max_threads &&
        m_state->queue.size() >= m_state->idle + m_state->max_queued) {
        return false;
    }
    push(m_state, std::move(job));
    return true;
}

namespace {

void work(const std::shared_ptr<BlockingPool::State>& state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        if (state->queue.empty()) {
            if (state->stopping) {
                break;
            }
            ++state->idle;
            const bool woken = state->work_ready.wait_for(
                lock, state->keep_idle, [&] { return !state->queue.empty() || state->stopping; });
            --state->idle;
            if (!woken) {
                break;
            }
            continue;
        }
        BlockingPool::Job job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job captured goes before the lock is taken again
        lock.lock();
    }
    --state->threads;
#if defined(__GLIBC__)
    // A burst leaves the per-thread heaps of the threads that ended holding freed memory; the
    // last one gives it back, so an idle daemon stays small.
    if (state->threads == 0 && !state->stopping) {
        malloc_trim(0);
    }
#endif
    state->all_ended.notify_all();
}

}  // namespace

}  // namespace corlen::infra
