// The simulator's command line: a range of seeds, one seed or one schedule
// replayed with every exchange shown, or the table of regression schedules.
#include "regressions.h"
#include "sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Usage()
{
    fprintf(stderr, "usage: ln_simulation --from SEED --count N\n"
                    "       ln_simulation --fresh N\n"
                    "       ln_simulation --seed SEED [-v]\n"
                    "       ln_simulation --schedule 'TEXT' [-v]\n"
                    "       ln_simulation --regressions\n");
}

// Exits by r.ok alone: a run that met a limit of RTU names it in the verdict and still returns 0.
// A broken promise takes precedence over a limit in the verdict.
int Replay(const sim::Schedule &s, bool verbose)
{
    printf("schedule: %s\n", s.text().c_str());
    const sim::Result r = sim::Run(s, LN_LIBRARY_PATH, verbose);
    const char *verdict = !r.ok ? "BROKEN" : r.collision ? "CRC collision" : r.pastGuard ? "past the guard" : "kept";
    const std::string why = !r.ok ? ": " + r.failure : r.limited() ? ": " + r.limitAt : std::string();
    printf("%s after %lld frames, %lld ms of virtual time%s\n", verdict, static_cast<long long>(r.exchanges),
           static_cast<long long>(r.virtualMs), why.c_str());
    return r.ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t from = 0, count = 0;
    bool verbose = false, regressions = false, range = false;
    std::string schedule;
    // Negative stands for no seed given, so seed 0 can still be replayed.
    long long seed = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches no branch and ends in the usage text
        // with exit code 2.
        const bool more = i + 1 < argc;
        if (a == "--from" && more) {
            from = strtoull(argv[++i], nullptr, 10);
            range = true;
        } else if (a == "--count" && more) {
            count = strtoull(argv[++i], nullptr, 10);
        } else if (a == "--fresh" && more) {
            // Seeds nobody ran before: the base is the clock's microsecond,
            // printed so that a failure replays by its seed.
            count = strtoull(argv[++i], nullptr, 10);
            // Overrides an earlier --from, as the options are taken in order and the last one
            // given sets the base.
            from = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
            range = true;
            printf("fresh seeds from %llu\n", static_cast<unsigned long long>(from));
        } else if (a == "--seed" && more) {
            seed = strtoll(argv[++i], nullptr, 10);
        } else if (a == "--schedule" && more) {
            schedule = argv[++i];
        } else if (a == "-v") {
            verbose = true;
        } else if (a == "--regressions") {
            regressions = true;
        } else {
            Usage();
            return 2;
        }
    }
    // When several modes are given, one runs: a schedule comes before a seed, a seed before the
    // regressions, and those before a range.
    if (!schedule.empty()) {
        sim::Schedule s;
        std::string message;
        if (!sim::Parse(schedule, &s, &message)) {
            fprintf(stderr, "ln_simulation: %s\n", message.c_str());
            return 2;
        }
        return Replay(s, verbose);
    }
    if (seed >= 0)
        return Replay(sim::Draw(static_cast<uint64_t>(seed)), verbose);
    if (regressions) {
        int broken = 0, n = 0;
        for (const char *text : sim::kRegressions) {
            sim::Schedule s;
            std::string message;
            ++n;
            // A text that no longer parses counts as broken, so a change to the schedule format
            // cannot quietly drop a regression from the table.
            if (!sim::Parse(text, &s, &message)) {
                printf("does not parse (%s): %s\n", message.c_str(), text);
                ++broken;
                continue;
            }
            const sim::Result r = sim::Run(s, LN_LIBRARY_PATH, false);
            if (!r.ok) {
                printf("BROKEN: %s\n  %s\n", r.failure.c_str(), text);
                ++broken;
            }
        }
        printf("%d regression schedules, %d broken\n", n, broken);
        return broken ? 1 : 0;
    }
    // A range needs both its base and a count above zero; --fresh sets both by itself.
    if (!range || count == 0) {
        Usage();
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    int broken = 0;
    // Totals for the summary. The collision rate is per million frames: 3 in 2,000,000 print as
    // 1.50.
    long long frames = 0, collisions = 0, pastGuard = 0;
    // Takes seeds from to from + count - 1, each with a schedule and a run of its own.
    for (uint64_t k = from; k < from + count; ++k) {
        const sim::Schedule s = sim::Draw(k);
        const sim::Result r = sim::Run(s, LN_LIBRARY_PATH, false);
        frames += r.exchanges;
        // A limit is printed with its seed but does not count as broken, so it leaves the exit
        // code alone.
        if (r.limited())
            printf("seed %llu: %s, %s\n", static_cast<unsigned long long>(k),
                   r.collision ? "CRC collision" : "answer past the guard", r.limitAt.c_str());
        // The flags add as 0 or 1, so these count runs, not frames.
        collisions += r.collision;
        pastGuard += r.pastGuard;
        if (r.ok)
            continue;
        ++broken;
        // The smaller schedule is run once more for its own failure text, which may differ from
        // the first one. Both are printed, with a replay command for the seed and one for the
        // shrunk text.
        const sim::Schedule small = sim::Shrink(s, LN_LIBRARY_PATH);
        const sim::Result again = sim::Run(small, LN_LIBRARY_PATH, false);
        printf("seed %llu broke the promise: %s\n  shrunk: %s\n  %s\n  replay: ln_simulation --seed %llu -v\n"
               "          ln_simulation --schedule '%s' -v\n",
               static_cast<unsigned long long>(k), r.failure.c_str(), small.text().c_str(), again.failure.c_str(),
               static_cast<unsigned long long>(k), small.text().c_str());
        // Output to a pipe or file is buffered; flushing shows each failure at once and keeps it
        // if a long run is killed.
        fflush(stdout);
        // Twenty failures end the loop early; the summary and exit code 1 still follow.
        if (broken >= 20)
            break;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A garbled frame that keeps its CRC is no broken promise, but its rate
    // is a figure of the line.
    printf("%llu schedules from seed %llu, %lld frames, %d broken, %lld CRC collisions (%.2f per million frames), "
           "%lld answers past the guard, %.1f s, %.0f schedules/s\n",
           static_cast<unsigned long long>(count), static_cast<unsigned long long>(from), frames, broken, collisions,
           frames ? 1e6 * static_cast<double>(collisions) / static_cast<double>(frames) : 0.0, pastGuard, s,
           static_cast<double>(count) / s);
    return broken ? 1 : 0;
}
