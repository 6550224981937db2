// The hub hold benchmarks' program (the benchmarks are in the files beside this one; see hub_holds.hpp).
#include <benchmark/benchmark.h>

#include "../bench_util.hpp"

int main(int argc, char** argv) {
    // Whether the data directories were in memory or on a disk: on a disk a sync takes milliseconds.
    benchmark::AddCustomContext("data_dir", corvanta::bench::bench_dir_place());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
