// A few threads that work through a numbered list of jobs while the caller goes on.
//
// Thread safety: a `ParallelJobs` belongs to the thread that made it. Each job runs on one of its
// threads; jobs of one list run at the same time, so what they share must be safe for that.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace corlen::infra {

class ParallelJobs {
  public:
    using Job = std::function<void(std::size_t index, std::stop_token stop)>;

    // Starts running `job` for each index below `count`, in order of index, on up to `threads`
    // threads (at least one). When no thread can be started, `wait` runs the jobs itself.
    ParallelJobs(std::size_t count, std::size_t threads, Job job);
    ParallelJobs(const ParallelJobs&) = delete;
    ParallelJobs& operator=(const ParallelJobs&) = delete;
    // Asks the jobs under way to stop (their stop token), starts no other, and waits for them.
    ~ParallelJobs();

    // Waits until every job has run. Only the first call waits.
    void wait();

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

}  // namespace corlen::infra
