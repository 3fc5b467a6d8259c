// ln-poll --scan on the emulated wire: the time a field engineer waits to
// find a controller, at one setting and over every common rate and format,
// and what it found. The controller (ln_sim) sits on the slave side of
// ln-line; in "settings" at the settings the scan reaches last, so the scan
// goes through all of them; the finds and hints it prints are shown beside
// the expected finds, and the first station's answer comes damaged, so that
// run has a hint to show too. "9600" puts one station, the first past the
// likeliest (11), at the last of the 19200 and 9600 settings (9600 8N2), undamaged: the time to its
// find is the figure a user at either usual rate waits at most, for the rest
// of the range. "likely-*" put station 10 at 115200 8N2, 2400 8O1 and 1200
// 8N2, found in the first pass (the likeliest stations at every settings);
// "far-*" station 200 at 4800 8O1 and 2400 8E1, found in the second. Runs
// ln-poll as a user does, one run per row (minutes: not for repetitions).
//
//   ln_bench_scan [--poll PATH] [--stations FROM-TO] [--only ROW]
#include "line_emulator.h"
#include "ln_sim.h"
#include "process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

lnserial::LineFormat Format(int baud, char parity, int stopBits)
{
    lnserial::LineFormat f;
    f.baud = baud;
    f.parity = parity;
    f.stopBits = stopBits;
    return f;
}

struct Case
{
    const char *title;
    lnserial::LineFormat controller;
    std::vector<std::string> args;  // after the device
    double targetSeconds;
    // Else only the first station, whose answers all come whole, and the
    // target is on the time to its find.
    bool damaged = true;
    // With damaged false: the station, an offset from the range's first (-1:
    // the given one below).
    int offset = 0;
    int station = -1;
};

struct Outcome
{
    int status = -1;
    double seconds = 0, findSeconds = -1;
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
    // The first two answers are damaged (the echo probe's where it reaches
    // the controller, the first station's, or that one's try once more):
    // hints, and the first station found on its try once more or not.
    if (c.damaged)
        sim.corruptReplies(2);
    if (!sim.openDevice(line.slaveLink(), c.controller.baud, c.controller.parity, c.controller.stopBits, &message)) {
        fprintf(stderr, "ln-sim: %s\n", message.c_str());
        return o;
    }
    std::vector<std::string> args{ line.masterLink(), "-a", std::to_string(from) + "-" + std::to_string(to) };
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    Process p(poll, args);
    if (p.waitFor("found ", 3600))
        o.findSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
            fprintf(stderr, "usage: ln_bench_scan [--poll PATH] [--stations FROM-TO] [--only ROW]\n");
            return 2;
        }
    }
    // Stations at both ends of the range and one inside: the last one's
    // answer is the one that no later try's window can catch.
    const std::vector<int> trio{ from, from + (to - from) / 16, to };
    lnserial::LineFormat usual;  // 19200 8E1
    lnserial::LineFormat last;   // the last of the common settings tried
    last.baud = 115200;
    last.parity = 'N';
    last.stopBits = 2;
    lnserial::LineFormat lastUsual;  // the last of the 19200 and 9600 settings tried
    lastUsual.baud = 9600;
    lastUsual.parity = 'N';
    lastUsual.stopBits = 2;
    const std::vector<Case> cases = {
        { "single", usual, { "--scan", "-b", "19200", "-P", "even" }, 10 },
        { "settings", last, { "--scan-settings" }, 300 },
        { "9600", lastUsual, { "--scan-settings" }, 42, false, 10 },
        // The likeliest stations at any settings within 10 s: station 10
        // at 115200 8N2, 2400 8O1 and the last, 1200 8N2.
        { "likely-115200", Format(115200, 'N', 2), { "--scan-settings" }, 10, false, 9 },
        { "likely-2400", Format(2400, 'O', 1), { "--scan-settings" }, 10, false, 9 },
        { "likely-1200", Format(1200, 'N', 2), { "--scan-settings" }, 10, false, 9 },
        // Any station at any settings within 5 minutes: station 200 at
        // 4800 8O1 and at 2400 8E1, behind a wire the host tries faster
        // settings on first.
        { "far-4800", Format(4800, 'O', 1), { "--scan-settings" }, 300, false, 0, 200 },
        { "far-2400", Format(2400, 'E', 1), { "--scan-settings" }, 300, false, 0, 200 },
    };
    int met = 0, targets = 0;
    printf("%-58s %12s  %-12s\n", "Figure", "Value", "Target");
    for (const Case &c : cases) {
        if (!only.empty() && only != c.title)
            continue;
        const std::vector<int> stations =
            c.damaged ? trio : std::vector<int>{ c.station > 0 ? c.station : std::min(to, from + c.offset) };
        const Outcome o = RunCase(poll, c, from, to, stations);
        std::string list;
        for (int s : stations)
            list += (list.empty() ? "" : ", ") + std::to_string(s);
        printf("ln-poll %s, stations %d..%d, controller at %s (station%s %s)\n", c.args.front().c_str(), from, to,
               lnserial::Describe(c.controller).c_str(), stations.size() == 1 ? "" : "s", list.c_str());
        const double timed = c.damaged ? o.seconds : o.findSeconds;
        const bool timeMet = timed >= 0 && timed <= c.targetSeconds;
        const std::string target = "<= " + std::to_string(static_cast<int>(c.targetSeconds)) + " s";
        printf("  %-56s %10.1f s  %-12s %s\n", "wall time", o.seconds, c.damaged ? target.c_str() : "",
               c.damaged ? (timeMet ? "met" : "MISSED") : "");
        printf("  %-56s %10.1f s  %-12s %s\n", "time to the first find", o.findSeconds, c.damaged ? "" : target.c_str(),
               c.damaged ? "" : (timeMet ? "met" : "MISSED"));
        // Expected with damage: every station but perhaps the first at the
        // controller's settings, and hints there; else the station and no
        // hint.
        const std::string at = " at " + lnserial::Describe(c.controller);
        const size_t skipped = c.damaged && o.finds.size() < stations.size() ? 1 : 0;
        bool findsMet = o.status == 0 && o.finds.size() == stations.size() - skipped;
        for (size_t i = skipped; findsMet && i < stations.size(); ++i)
            findsMet = o.finds[i - skipped] == "found station " + std::to_string(stations[i]) + at;
        bool hintsMet = c.damaged ? !o.hints.empty() : o.hints.empty();
        for (const std::string &h : o.hints)
            hintsMet = hintsMet && h.find(at + " (a wrong format, or noise)") != std::string::npos;
        findsMet = findsMet && hintsMet;
        printf("  %-56s %12zu  %-12s %s\n",
               c.damaged ? "finds (expected: all, the first perhaps not)" : "finds (expected: the station)",
               o.finds.size(), std::to_string(stations.size() - skipped).c_str(), findsMet ? "met" : "MISSED");
        for (const std::string &f : o.finds)
            printf("    %s\n", f.c_str());
        printf("  %-56s %12zu  %-12s %s\n",
               c.damaged ? "hints (expected: the damaged replies')" : "hints (expected: none)", o.hints.size(),
               c.damaged ? ">= 1" : "0", findsMet ? "met" : "MISSED");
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
