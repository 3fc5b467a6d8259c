// ln-soak: one soak of the whole chain (engine, driver, line, controller)
// under random faults. Prints one JSON line of figures on standard output;
// exit status 0 only when every check held.
#include "soak_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void Usage()
{
    fprintf(stderr, "usage: ln-soak [--seconds S] [--baud B] [--format 8E1] [--seed N] [--timeout MS] "
                    "[--retries N] [--write-elements N] [--faults noise,drop,late,held,stall,pull,restart,vanish] [--log PATH] [--lib PATH]\n");
}

bool Parse(int argc, char **argv, soak::SoakOptions *o)
{
    // Set before the loop so that --seed overrides it. main() prints the seed at the start and
    // with each failure, so a run can be repeated with the same one.
    o->seed = static_cast<uint32_t>(time(nullptr));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a last argument standing alone is refused, whatever it is.
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        if (a == "--seconds")
            o->seconds = atof(v);
        else if (a == "--baud")
            o->format.baud = atoi(v);
        else if (a == "--format") {
            if (!lnserial::ParseCharacterFormat(v, &o->format))
                return false;
        } else if (a == "--seed")
            o->seed = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        else if (a == "--timeout")
            o->timeoutMs = atoi(v);
        else if (a == "--retries")
            o->retries = atoi(v);
        else if (a == "--log")
            o->logPath = v;
        else if (a == "--write-elements")
            o->writeElements = atoi(v);
        else if (a == "--faults")
            o->faults = v;
        else if (a == "--lib")
            o->library = v;
        else
            return false;
    }
    // Also catches text that isn't a number: atof and atoi turn "abc" into 0, which fails the
    // checks on seconds, write elements and timeout.
    return o->seconds > 0 && o->writeElements >= 1 && lnserial::FormatProblem(o->format).empty() && o->timeoutMs > 0;
}

} // namespace

int main(int argc, char **argv)
{
    soak::SoakOptions o;
    // Set before Parse() so that --lib can replace it.
    o.library = LN_SOAK_LIBRARY;
    if (!Parse(argc, argv, &o)) {
        Usage();
        // Status 2 marks a bad command line, apart from 1 for a soak that ran and failed.
        return 2;
    }
    fprintf(stderr, "ln-soak: %.0f s at %s, seed %u\n", o.seconds, lnserial::Describe(o.format).c_str(), o.seed);
    const soak::SoakResult r = soak::RunSoak(o);
    // Failures go to standard error, which keeps standard output to the JSON line for whatever
    // reads it.
    for (const std::string &f : r.failures)
        fprintf(stderr, "ln-soak: FAIL %s (seed %u)\n", f.c_str(), o.seed);
    printf("%s\n", soak::ToJson(r).c_str());
    return r.ok ? 0 : 1;
}
