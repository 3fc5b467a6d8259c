// ln-poll --scan on the emulated wire: the time a field engineer waits to
// find a controller, at one setting and over every common rate and format,
// and what it found. The controller (ln_sim) sits on the slave side of
// ln-line at the settings the scan reaches last, so the settings scan goes
// through all of them; the finds and hints it prints are shown beside the
// expected finds. The first station's answer comes damaged, so each run has
// a hint to show too. Runs ln-poll as a user does, one run per row (minutes:
// not for repetitions).
//
//   ln_bench_scan [--poll PATH] [--stations FROM-TO] [--only single|settings]
#include "line_emulator.h"
#include "ln_sim.h"
#include "process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Case
{
    const char *title;
    lnserial::LineFormat controller;
    std::vector<std::string> args;  // after the device
    double targetSeconds;
};

struct Outcome
{
    int status = -1;
    double seconds = 0;
    std::vector<std::string> finds, hints;
    std::string summary;
};

std::vector<std::string> LinesStarting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

Outcome RunCase(const std::string &poll, const Case &c, int from, int to, const std::vector<int> &stations)
{
    Outcome o;
    char dir[] = "/tmp/ln-bench-scan-XXXXXX";
    if (!mkdtemp(dir))
        return o;
    lnline::LineOptions lo;
    lo.format = c.controller;
    lnline::LineEmulator line(lo);
    std::string message;
    if (!line.start(std::string(dir) + "/master", std::string(dir) + "/slave", &message)) {
        fprintf(stderr, "ln-line: %s\n", message.c_str());
        return o;
    }
    lnsim::Options so;
    so.stations = stations;
    so.baud = c.controller.baud;
    lnsim::Simulator sim(so);
    // The first two answers are damaged: the one to the echo probe at the
    // settings that reach the controller, and the first station's, which
    // then is a hint and no find.
    sim.corruptReplies(2);
    if (!sim.openDevice(line.slaveLink(), c.controller.baud, c.controller.parity, c.controller.stopBits, &message)) {
        fprintf(stderr, "ln-sim: %s\n", message.c_str());
        return o;
    }
    std::vector<std::string> args{ line.masterLink(), "-a", std::to_string(from) + "-" + std::to_string(to) };
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    Process p(poll, args);
    o.status = p.wait(3600);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.finds = LinesStarting(p.out(), "found ");
    o.hints = LinesStarting(p.out(), "hint: ");
    const std::vector<std::string> summary = LinesStarting(p.err(), "ln-poll: scan ");
    o.summary = summary.empty() ? std::string() : summary.back();
    line.stop();
    unlink(line.masterLink().c_str());
    unlink(line.slaveLink().c_str());
    rmdir(dir);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    std::string poll = LN_BENCH_POLL_PATH;
    int from = 1, to = 247;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--poll")
            poll = value;
        else if (arg == "--stations" && sscanf(value.c_str(), "%d-%d", &from, &to) == 2)
            continue;
        else if (arg == "--only")
            only = value;
        else {
            fprintf(stderr, "usage: ln_bench_scan [--poll PATH] [--stations FROM-TO] [--only single|settings]\n");
            return 2;
        }
    }
    // Stations at both ends of the range and one inside: the last one's
    // answer is the one that no later try's window can catch.
    const std::vector<int> stations{ from, from + (to - from) / 16, to };
    lnserial::LineFormat usual;  // 19200 8E1
    lnserial::LineFormat last;   // the last of the common settings tried
    last.baud = 115200;
    last.parity = 'N';
    last.stopBits = 2;
    const std::vector<Case> cases = {
        { "single", usual, { "--scan", "-b", "19200", "-P", "even" }, 10 },
        { "settings", last, { "--scan-settings" }, 300 },
    };
    int met = 0, targets = 0;
    printf("%-58s %12s  %-12s\n", "Figure", "Value", "Target");
    for (const Case &c : cases) {
        if (!only.empty() && only != c.title)
            continue;
        const Outcome o = RunCase(poll, c, from, to, stations);
        printf("ln-poll %s, stations %d..%d, controller at %s (stations %d, %d, %d)\n",
               c.args.front().c_str(), from, to, lnserial::Describe(c.controller).c_str(), stations[0], stations[1],
               stations[2]);
        const bool timeMet = o.seconds <= c.targetSeconds;
        printf("  %-56s %10.1f s  <= %.0f s       %s\n", "wall time", o.seconds, c.targetSeconds,
               timeMet ? "met" : "MISSED");
        // Expected: every station but the first at the controller's settings,
        // and one damaged reply there.
        const std::string at = " at " + lnserial::Describe(c.controller);
        bool findsMet = o.status == 0 && o.finds.size() == stations.size() - 1;
        for (size_t i = 1; findsMet && i < stations.size(); ++i)
            findsMet = o.finds[i - 1] == "found station " + std::to_string(stations[i]) + at;
        findsMet = findsMet && o.hints.size() == 1
            && o.hints[0] == "hint: 1 reply with a bad CRC or garbled" + at + " (a wrong format, or noise)";
        printf("  %-56s %12zu  %-12s %s\n", "finds (expected: all stations but the first)",
               o.finds.size(), std::to_string(stations.size() - 1).c_str(), findsMet ? "met" : "MISSED");
        for (const std::string &f : o.finds)
            printf("    %s\n", f.c_str());
        printf("  %-56s %12zu  1            %s\n", "hints (expected: station 1's damaged reply)", o.hints.size(),
               findsMet ? "met" : "MISSED");
        for (const std::string &h : o.hints)
            printf("    %s\n", h.c_str());
        if (!o.summary.empty())
            printf("    %s\n", o.summary.c_str());
        met += timeMet + findsMet;
        targets += 2;
    }
    printf("%d of %d targets met\n", met, targets);
    return met == targets ? 0 : 1;
}
