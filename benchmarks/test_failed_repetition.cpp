// A benchmark whose first repetition fails and whose later ones succeed:
// the run must end normally with the failure and the later figures told,
// not crash in libbenchmark's statistics (see FailRepetition). Run by CTest.
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

int repetition = 0;

void FirstRepetitionFails(benchmark::State &state)
{
    DeclareCounters(state, { "figure" });
    const bool fail = repetition++ == 0;
    for (auto _ : state) {
        if (fail)
            FailRepetition(state, "FirstRepetitionFails", "on purpose");
    }
    if (!fail)
        state.counters["figure"] = 42;
}
BENCHMARK(FirstRepetitionFails)->Iterations(1);

class Check : public benchmark::ConsoleReporter
{
public:
    int good = 0, aggregates = 0;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate)
                ++aggregates;
            else if (run.counters.at("figure").value == 42 && run.counters.at("failed").value == 0)
                ++good;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    char repetitions[] = "--benchmark_repetitions=3";
    char *args[] = { argv[0], repetitions, nullptr };
    int count = 2;
    benchmark::Initialize(&count, args);
    (void)argc;
    Check check;
    benchmark::RunSpecifiedBenchmarks(&check);
    benchmark::Shutdown();
    std::printf("%zu failed, %d good repetition(s), %d aggregates\n", BenchFailures().size(), check.good,
                check.aggregates);
    return BenchFailures().size() == 1 && check.good == 2 && check.aggregates > 0 ? 0 : 1;
}
