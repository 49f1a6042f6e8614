/*
 * Spreads numbered jobs over threads through one shared atomic counter: each worker loop claims
 * the next index until the count is reached or a stop is requested.
 */
#include "infra/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace corlen::infra {

struct ParallelJobs::State {
    State(std::size_t jobs, Job run) : count(jobs), job(std::move(run)) {}

    // Constant after construction.
    const std::size_t count;
    const Job job;
    std::atomic<std::size_t> next{0};
    std::stop_source stop;
    std::vector<std::jthread> threads;

    void work() {
        const std::stop_token token = stop.get_token();
        // With count 3 and two workers, the claimed values 3 and 4 end the loops.
        for (std::size_t i = next++; i < count && !token.stop_requested(); i = next++) {
            job(i, token);
        }
    }
};

ParallelJobs::ParallelJobs(std::size_t count, std::size_t threads, Job job)
    : m_state(std::make_unique<State>(count, std::move(job))) {
    const std::size_t started =
        std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    for (std::size_t i = 0; i < started && count > 0; ++i) {
        try {
            // The raw pointer stays valid because the state is on the heap and outlives the joined
            // threads.
            m_state->threads.emplace_back([state = m_state.get()] { state->work(); });
        } catch (const std::system_error&) {
            break;  // the threads already started do the rest; with none, `wait` does it all
        }
    }
}

ParallelJobs::~ParallelJobs() {
    m_state->stop.request_stop();
    m_state->threads.clear();  // joins
}

void ParallelJobs::wait() {
    if (m_state->threads.empty()) {
        // A later call also lands here, but `next` has already reached `count`, so no job runs
        // twice.
        m_state->work();
    }
    m_state->threads.clear();
}

}  // namespace corlen::infra
