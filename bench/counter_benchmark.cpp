// IncSharedCounter against the bare atomic increment it is built on, both on a page of /dev/shm
// mapped MAP_SHARED, in one process.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shared_memory.h"
#include "tavrolin.h"

namespace {

volatile std::int32_t *bare_counter;

void BM_IncSharedCounter(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(IncSharedCounter());
}
BENCHMARK(BM_IncSharedCounter);

void BM_BareAtomicIncrement(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(__atomic_add_fetch(bare_counter, 1, __ATOMIC_SEQ_CST));
}
BENCHMARK(BM_BareAtomicIncrement);

} // namespace

int main(int argc, char **argv)
{
    bare_counter = map_shared_counter();
    if (bare_counter == nullptr) {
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
