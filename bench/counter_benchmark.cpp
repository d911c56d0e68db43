// One process's IncSharedCounter against a call of the same shape into another shared library,
// through the PLT (call_target.c), and against the inline atomic increment that both are built on,
// each on a page of /dev/shm mapped MAP_SHARED.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench_util.h"
#include "tavrolin.h"

extern "C" void *bench_call_page(void);
extern "C" std::int32_t bench_call_increment(void);

namespace {

volatile std::int32_t *inline_counter;

void BM_IncSharedCounter(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(IncSharedCounter());
}
BENCHMARK(BM_IncSharedCounter);

void BM_CallThroughPlt(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(bench_call_increment());
}
BENCHMARK(BM_CallThroughPlt);

void BM_InlineAtomicIncrement(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(__atomic_add_fetch(inline_counter, 1, __ATOMIC_SEQ_CST));
}
BENCHMARK(BM_InlineAtomicIncrement);

} // namespace

int main(int argc, char **argv)
{
    inline_counter = map_shared_counter(nullptr);
    if (inline_counter == nullptr || map_shared_counter(bench_call_page()) == nullptr) {
        std::fprintf(stderr, "counter-benchmark: cannot map shared memory: %s\n", std::strerror(errno));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
