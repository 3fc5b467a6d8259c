// ln-sim: serves a simulated LN controller on a pseudo-terminal (printing the
// path a host should open), on a serial device or over TCP, until SIGINT or
// SIGTERM; SIGUSR1 prints the --dump ranges.
#include "ln_sim.h"
#include "ln-sim_help.h"
#include "memory_text.h"
#include "line_options.h"
#include "modbus_rtu.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

namespace {

// Held for one whole line at a time, so lines from the two threads never mix.
std::mutex gOutput;  // the serving thread reports faults while main dumps

// Serves as the simulator's line and fault callback too, so it runs on the serving thread as well
// as on main. The flush lets a program reading through a pipe see the line at once, which matters
// for the device path it has to open.
void Say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gOutput);
    printf("ln-sim: %s\n", line.c_str());
    fflush(stdout);
}

// The result is the exit status, so a caller can write `return Fail(...)`; bad arguments and a
// line that won't open both end with 2.
int Fail(const std::string &message)
{
    fprintf(stderr, "ln-sim: %s\n", message.c_str());
    return 2;
}

// The option handlers fill this in one by one; CheckTogether then looks at it as a whole. When
// both -P and -s are given, formatOption keeps the later one, which is enough for a message.
struct Command
{
    lnsim::Options sim;
    std::string device;
    lnserial::LineFormat line;  // 19200 8E1 unless told
    int tcpPort = -1;  // -1: no TCP
    std::string tcpAddress = "127.0.0.1";
    lnsim::FaultRates faults;
    int seed = 1;
    bool verbose = false;
    std::vector<lnsim::MemoryRange> presets, dumps;
    std::string rateOption, formatOption;  // -b; -P or -s, when given
};

// A negative station means the range named none and falls to the first served station, so it
// passes.
bool Serves(const Command &c, const lnsim::MemoryRange &r)
{
    return r.station < 0
        || std::find(c.sim.stations.begin(), c.sim.stations.end(), r.station) != c.sim.stations.end();
}

using lnserial::BadValue;
using lnserial::Option;
using lnserial::WholeOption;

// --set and --dump: a memory range, read by `parse`.
Option Range(const char *name, bool (*parse)(const std::string &, lnsim::MemoryRange *, std::string *),
             std::vector<lnsim::MemoryRange> *out)
{
    // The handler runs later, from ParseCommandLine, and so copies the pointers it needs. An empty
    // string means the value was accepted; each accepted value is appended to the list.
    return { { name }, true, [=](const std::string &v) {
                lnsim::MemoryRange range;
                std::string error;
                if (!parse(v, &range, &error))
                    return error;
                out->push_back(range);
                return std::string();
            } };
}

std::vector<Option> OptionTable(Command *c, bool *help, bool *version)
{
    // The inner lambda must capture by copy, as `out` and `to` are gone once `flag` returns.
    auto flag = [](const char *name, bool *out, bool to) {
        return Option{ { name }, false, [=](const std::string &) { *out = to; return std::string(); } };
    };
    return {
        { { "-h", "--help" }, false, [=](const std::string &) { *help = true; return std::string(); }, true },
        { { "--version" }, false, [=](const std::string &) { *version = true; return std::string(); }, true },
        flag("--still", &c->sim.live, false),
        flag("-v", &c->verbose, true),
        WholeOption("-a", lnmodbus::kFirstStation, lnmodbus::kLastStation, "station", " " + lnsim::StationRange(),
                    [c](int64_t n) { c->sim.stations.push_back(static_cast<int>(n)); }),
        { { "-b" }, true, [c](const std::string &v) {
             // The option's name is kept because the value can't tell whether it was given: an
             // explicit default rate looks just like no -b at all.
             c->rateOption = "-b";
             return lnserial::ParseBaud(v, &c->line.baud);
         } },
        { { "-P" }, true, [c](const std::string &v) {
             c->formatOption = "-P";
             return lnserial::ParseParity(v, &c->line.parity);
         } },
        { { "-s" }, true, [c](const std::string &v) {
             c->formatOption = "-s";
             return lnserial::ParseStopBits(v, &c->line.stopBits);
         } },
        WholeOption("--tcp", 0, 65535, "TCP port", " (0..65535)",
                    [c](int64_t n) { c->tcpPort = static_cast<int>(n); }),
        { { "--tcp-address" }, true, [c](const std::string &v) { c->tcpAddress = v; return std::string(); } },
        Range("--set", lnsim::ParsePreset, &c->presets),
        Range("--dump", lnsim::ParseDump, &c->dumps),
        lnserial::ChanceOption("--drop", &c->faults.drop),
        lnserial::ChanceOption("--corrupt", &c->faults.corrupt),
        lnserial::ChanceOption("--exception", &c->faults.exception),
        WholeOption("--delay", 0, 60000, "delay", " (0..60000 ms)",
                    [c](int64_t ms) { c->faults.delay = lnsim::Milliseconds(ms); }),
        WholeOption("--seed", 0, 2147483647, "seed", "", [c](int64_t n) { c->seed = static_cast<int>(n); }),
    };
}

// What the options ask for together.
std::string CheckTogether(Command *c)
{
    // ParseArguments empties the list so that -a replaces the default station and doesn't add to
    // it. The default comes back here, before Serves searches the list and before Dump takes its
    // front().
    if (c->sim.stations.empty())
        c->sim.stations.push_back(1);
    if (c->tcpPort >= 0 && !c->device.empty())
        return "--tcp serves over TCP; leave out the device " + c->device;
    // On its own pseudo-terminal the rate still sets the silence that ends a
    // request; parity and stop bits set nothing there, and TCP has neither.
    const std::string &unused = c->tcpPort >= 0 && !c->rateOption.empty() ? c->rateOption : c->formatOption;
    // With TCP, -b is named first and -P or -s otherwise. Without TCP, `unused` can only be -P or
    // -s, so -b alone still passes for a pseudo-terminal.
    if (c->tcpPort >= 0 && !unused.empty())
        return "--tcp carries no line settings; leave out " + unused;
    if (c->device.empty() && !unused.empty())
        return unused + " sets a DEVICE's line; without one ln-sim serves a pseudo-terminal, which has none";
    // Stations are checked once all options are read, so the order on the command line is free:
    // `--set V0@2=5 -a 2` is accepted.
    for (const auto *list : { &c->presets, &c->dumps }) {
        for (const lnsim::MemoryRange &r : *list) {
            if (!Serves(*c, r))
                return "'" + r.text + "': station " + std::to_string(r.station) + " is not served (see -a)";
        }
    }
    // openDevice is handed its rate directly; this copy is for the pseudo-terminal and has to be
    // made before the options go to the Simulator.
    c->sim.baud = c->line.baud;
    return std::string();
}

// Returns -1 when parsing succeeded, else the exit status.
int ParseArguments(int argc, char **argv, Command *c)
{
    // Set before parsing, as the handlers change both: -a appends to the empty list and --still
    // turns `live` off again.
    c->sim.stations.clear();
    c->sim.live = true;
    bool help = false, version = false;
    std::string problem = lnserial::ParseCommandLine(argc, argv, OptionTable(c, &help, &version),
                                                     [c](const std::string &device) {
                                                         if (!c->device.empty())
                                                             return "more than one device given: " + c->device
                                                                 + " and " + device;
                                                         c->device = device;
                                                         return std::string();
                                                     });
    // Help and version come before CheckTogether, so options that clash with each other don't keep
    // them from printing. Help wins if both are set.
    if (problem.empty() && help) {
        fputs(kHelp, stdout);
        return 0;
    }
    if (problem.empty() && version) {
        printf("ln-sim %s\n", LN_VERSION);
        return 0;
    }
    if (problem.empty())
        problem = CheckTogether(c);
    return problem.empty() ? -1 : Fail(problem);
}

// 127.0.0.0/8; the address has been checked by the time this is asked.
bool IsLoopback(const std::string &address)
{
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The default station is resolved here so that the printed line shows its real number and not -1.
void Dump(const lnsim::Simulator &sim, const Command &c)
{
    for (const lnsim::MemoryRange &r : c.dumps)
        Say(lnsim::DumpLine(sim, r, r.station < 0 ? c.sim.stations.front() : r.station));
}

} // namespace

int main(int argc, char **argv)
{
    Command c;
    const int parsed = ParseArguments(argc, argv, &c);
    if (parsed >= 0)
        return parsed;
    // The Simulator takes its options by value, so the callbacks must be in place before it is
    // constructed.
    c.sim.onLineEvent = Say;
    if (c.verbose)
        c.sim.onFault = Say;

    // Block the signals before the serving thread starts, then wait for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // A new thread inherits this mask. Without it a signal could end the process by its default
    // action, skipping the final dump and the totals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    lnsim::Simulator sim(c.sim);
    // Presets and fault rates are in place before a line is opened, so the first request already
    // meets them.
    for (const lnsim::MemoryRange &r : c.presets)
        lnsim::Apply(sim, r);
    sim.setFaultRates(c.faults, static_cast<uint64_t>(c.seed));
    std::string error;
    bool ok = false;
    if (c.tcpPort >= 0)
        ok = sim.listenTcp(c.tcpAddress, c.tcpPort, &error);
    else if (c.device.empty())
        ok = sim.openPty(&error);
    else
        ok = sim.openDevice(c.device, c.line.baud, c.line.parity, c.line.stopBits, &error);
    if (!ok)
        return Fail(error);
    // Asks the simulator for the port, since `--tcp 0` leaves the choice to the system and
    // c.tcpPort would still read 0.
    if (c.tcpPort >= 0 && !IsLoopback(c.tcpAddress))
        fprintf(stderr, "ln-sim: warning: %s is not a loopback address: anyone who reaches port %d can read and write "
                        "all memory\n", c.tcpAddress.c_str(), sim.tcpPort());
    std::string stations;
    for (int s : c.sim.stations)
        stations += (stations.empty() ? "" : ",") + std::to_string(s);
    Say("station " + stations + " on " + sim.devicePath());
    int signal = 0;
    // SIGUSR1 dumps and waits again; SIGINT, SIGTERM or a failing sigwait ends the loop.
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1)
        Dump(sim, c);
    // The ranges are printed once more on the way out, while the line is still being served: the
    // serving thread ends only when `sim` is destroyed at the return.
    Dump(sim, c);
    const lnsim::Stats st = sim.stats();
    Say(std::to_string(st.requests) + " requests, " + std::to_string(st.replies) + " replies ("
        + std::to_string(st.exceptions) + " exceptions), " + std::to_string(st.badFrames) + " bad frames");
    return 0;
}
