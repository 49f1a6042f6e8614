// How long a child takes to start while this process keeps much memory resident: a child tied
// to the caller (parent-death signal) starts vfork-style, as posix_spawn starts the others, so
// neither should grow with the caller's memory. A forked start copies the page tables of all of
// it (on a 1 GiB caller, about ten times the start of /bin/true).
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "infra/process.hpp"

namespace {

using namespace corlen;
using namespace std::chrono_literals;

void start_true(benchmark::State& state, infra::OnCallerDeath on_caller_death) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    // Touched, so every page is in the page tables.
    const auto resident = std::make_unique<char[]>(bytes);
    std::memset(resident.get(), 1, bytes);
    benchmark::DoNotOptimize(resident.get());
    const infra::Command command{.argv = {"true"}, .on_caller_death = on_caller_death};
    for (auto _ : state) {
        const auto ran = infra::run_process(command, 30s);
        if (!ran || !ran->success()) {
            state.SkipWithError("true did not run");
            return;
        }
    }
}

void BM_TiedChildStart(benchmark::State& state) {
    start_true(state, infra::OnCallerDeath::kill);
}
void BM_SpawnedChildStart(benchmark::State& state) {
    start_true(state, infra::OnCallerDeath::orphan);
}

BENCHMARK(BM_TiedChildStart)
    ->ArgName("resident_mib")
    ->Arg(0)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnedChildStart)
    ->ArgName("resident_mib")
    ->Arg(0)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
