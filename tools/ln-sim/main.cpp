// ln-sim: serves a simulated LN controller on a pseudo-terminal (printing the
// path a host should open), on a serial device or over TCP, until SIGINT or
// SIGTERM; SIGUSR1 prints the --dump ranges.
#include "ln_sim.h"
#include "ln-sim_help.h"
#include "memory_text.h"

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

std::mutex gOutput;  // the serving thread reports faults while main dumps

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gOutput);
    printf("ln-sim: %s\n", line.c_str());
    fflush(stdout);
}

bool ParseInt(const char *text, int low, int high, int *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (!*text || *end || errno || v < low || v > high)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseRate(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (!*text || *end || errno || !(v >= 0 && v <= 1))
        return false;
    *out = v;
    return true;
}

int Fail(const std::string &message)
{
    fprintf(stderr, "ln-sim: %s\n", message.c_str());
    return 2;
}

struct Command
{
    lnsim::Options sim;
    std::string device;
    int baud = 19200, stopBits = 1;
    char parity = 'E';
    int tcpPort = -1;  // -1: no TCP
    std::string tcpAddress = "127.0.0.1";
    lnsim::FaultRates faults;
    int seed = 1;
    bool verbose = false;
    std::vector<lnsim::MemoryRange> presets, dumps;
};

bool Serves(const Command &c, const lnsim::MemoryRange &r)
{
    return r.station < 0
        || std::find(c.sim.stations.begin(), c.sim.stations.end(), r.station) != c.sim.stations.end();
}

// Returns -1 when parsing succeeded, else the exit status.
int ParseArguments(int argc, char **argv, Command *c)
{
    c->sim.stations.clear();
    c->sim.live = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("ln-sim %s\n", LN_VERSION);
            return 0;
        } else if (arg == "--still") {
            c->sim.live = false;
        } else if (arg == "-v") {
            c->verbose = true;
        } else if (arg == "-a" || arg == "-b" || arg == "-P" || arg == "-s" || arg == "--tcp"
                   || arg == "--tcp-address" || arg == "--set" || arg == "--dump" || arg == "--drop"
                   || arg == "--corrupt" || arg == "--exception" || arg == "--delay" || arg == "--seed") {
            if (i + 1 >= argc)
                return Fail("option " + arg + " needs a value (see --help)");
            const char *v = argv[++i];
            const std::string quoted = std::string("'") + v + "'";
            std::string error;
            lnsim::MemoryRange range;
            int n = 0;
            if (arg == "-a") {
                if (!ParseInt(v, 1, 247, &n))
                    return Fail("bad station " + quoted + " (1..247)");
                c->sim.stations.push_back(n);
            } else if (arg == "-b") {
                if (!ParseInt(v, 1200, 115200, &c->baud))
                    return Fail("bad baud rate " + quoted);
            } else if (arg == "-s") {
                if (!ParseInt(v, 1, 2, &c->stopBits))
                    return Fail("bad stop bits " + quoted + " (1 or 2)");
            } else if (arg == "-P") {
                const std::string p = v;
                if (p == "none") c->parity = 'N';
                else if (p == "even") c->parity = 'E';
                else if (p == "odd") c->parity = 'O';
                else return Fail("bad parity " + quoted + " (none, even or odd)");
            } else if (arg == "--tcp") {
                if (!ParseInt(v, 0, 65535, &c->tcpPort))
                    return Fail("bad TCP port " + quoted + " (0..65535)");
            } else if (arg == "--tcp-address") {
                c->tcpAddress = v;
            } else if (arg == "--set" || arg == "--dump") {
                if (!(arg == "--set" ? lnsim::ParsePreset(v, &range, &error) : lnsim::ParseDump(v, &range, &error)))
                    return Fail(error);
                (arg == "--set" ? c->presets : c->dumps).push_back(range);
            } else if (arg == "--drop" || arg == "--corrupt" || arg == "--exception") {
                double *rate = arg == "--drop" ? &c->faults.drop
                    : arg == "--corrupt" ? &c->faults.corrupt : &c->faults.exception;
                if (!ParseRate(v, rate))
                    return Fail("bad rate " + quoted + " for " + arg + " (0..1)");
            } else if (arg == "--delay") {
                if (!ParseInt(v, 0, 60000, &n))
                    return Fail("bad delay " + quoted + " (0..60000 ms)");
                c->faults.delay = lnsim::Milliseconds(n);
            } else if (arg == "--seed") {
                if (!ParseInt(v, 0, 2147483647, &c->seed))
                    return Fail("bad seed " + quoted);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return Fail("unknown option " + arg + " (see --help)");
        } else if (c->device.empty()) {
            c->device = arg;
        } else {
            return Fail("more than one device given");
        }
    }
    if (c->sim.stations.empty())
        c->sim.stations.push_back(1);
    if (c->tcpPort >= 0 && !c->device.empty())
        return Fail("--tcp serves over TCP; leave out the device " + c->device);
    for (const auto *list : { &c->presets, &c->dumps }) {
        for (const lnsim::MemoryRange &r : *list) {
            if (!Serves(*c, r))
                return Fail("'" + r.text + "': station " + std::to_string(r.station) + " is not served (see -a)");
        }
    }
    c->sim.baud = c->baud;
    return -1;
}

// 127.0.0.0/8; the address has been checked by the time this is asked.
bool IsLoopback(const std::string &address)
{
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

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
    c.sim.onLineEvent = Say;
    if (c.verbose)
        c.sim.onFault = Say;

    // Block the signals before the serving thread starts, then wait for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    lnsim::Simulator sim(c.sim);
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
        ok = sim.openDevice(c.device, c.baud, c.parity, c.stopBits, &error);
    if (!ok)
        return Fail(error);
    if (c.tcpPort >= 0 && !IsLoopback(c.tcpAddress))
        fprintf(stderr, "ln-sim: warning: %s is not a loopback address: anyone who reaches port %d can read and write "
                        "all memory\n", c.tcpAddress.c_str(), sim.tcpPort());
    std::string stations;
    for (int s : c.sim.stations)
        stations += (stations.empty() ? "" : ",") + std::to_string(s);
    Say("station " + stations + " on " + sim.devicePath());
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1)
        Dump(sim, c);
    Dump(sim, c);
    const lnsim::Stats st = sim.stats();
    Say(std::to_string(st.requests) + " requests, " + std::to_string(st.replies) + " replies ("
        + std::to_string(st.exceptions) + " exceptions), " + std::to_string(st.badFrames) + " bad frames");
    return 0;
}
