// How a benchmark tells that a repetition failed.
#ifndef LN_BENCH_SUPPORT_H
#define LN_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

// The failures of this run, "benchmark: why", printed after the table.
inline std::vector<std::string> &BenchFailures()
{
    static std::vector<std::string> failures;
    return failures;
}

// A failed attempt is told through BenchFailures and counted in the counter
// "failed", never with State::SkipWithError: libbenchmark 1.7.1 (Debian 12)
// dereferences a null pointer in its statistics over the repetitions when
// the first repetition of a benchmark was skipped with an error, so a run
// whose first repetition failed on a loaded machine ended in a segmentation
// fault instead of saying why. The figures of a failed repetition stay NaN.
inline void FailRepetition(benchmark::State &state, const char *benchmark, const std::string &why)
{
    BenchFailures().push_back(std::string(benchmark) + ": " + why);
    state.counters["failed"].value += 1;
}

// Gives the counters NaN (no figure) and "failed" 0 before the first
// iteration, so a repetition that fails carries the same counters as one
// that succeeds.
inline void DeclareCounters(benchmark::State &state, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        state.counters[name] = std::numeric_limits<double>::quiet_NaN();
    state.counters["failed"] = 0;
}

#endif
