// Threads for work that blocks (HTTP calls, child processes, MySQL, a whole backup), kept off the
// runtime's workers so timers, signals and sockets stay served while it runs.
//
// Thread safety: `submit` may be called from any thread, also from inside a job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

namespace corlen::infra {

class BlockingPool {
  public:
    using Job = std::move_only_function<void()>;

    // A thread is started whenever a job finds none idle, up to `max_threads`; beyond that jobs
    // wait their turn, and `try_submit` takes at most `max_queued` of them. A thread idle for
    // `keep_idle` ends.
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_idle = std::chrono::seconds(10),
                          std::size_t max_queued = std::numeric_limits<std::size_t>::max());

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs the jobs still queued, waits for the running ones and for every thread to end; after
    // `detach`, leaves them to finish on their own.
    ~BlockingPool();

    // For a process about to end: the destructor will not wait for jobs still at work. Their
    // threads keep what they need alive and end once the jobs are done.
    void detach();

    // Queues `job`, which must not throw. Fails only when no thread can be started and none exists:
    // then it throws std::system_error, as std::thread does.
    void submit(Job job);

    // As `submit`, unless every thread is busy and `max_queued` jobs already wait: then `job` is
    // dropped unrun and the answer is false.
    [[nodiscard]] bool try_submit(Job job);

    // Opaque: shared by the pool and its threads.
    struct State;

  private:
    // Constant after construction; the threads own a share, so it outlives the last of them.
    std::shared_ptr<State> m_state;
};

}  // namespace corlen::infra
