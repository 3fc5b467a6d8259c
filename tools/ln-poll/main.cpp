// ln-poll: polls a Korlund LN controller through the driver library, on a
// serial line or on a simulated controller, and shows the values live.
#include "poll_engine.h"

#include "ln_sim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace lnpoll;

namespace {

const char kHelp[] =
    "usage: ln-poll [options] [DEVICE] VARIABLE|WRITE ...\n"
    "\n"
    "Polls a Korlund LN series controller over Modbus RTU through the driver\n"
    "library, as an HMI host does, and shows the values of every scan.\n"
    "\n"
    "  DEVICE            the serial device, a path such as /dev/ttyUSB0. Without one\n"
    "                    (or with --simulate) ln-poll starts a simulated controller on\n"
    "                    a pseudo-terminal and polls that.\n"
    "  VARIABLE          AREA ADDRESS[:COUNT][@STATION], read in every scan:\n"
    "                    V100:4 (4 registers), M0:16 (16 bits), TCV5, V100:4@2 (station 2,\n"
    "                    with --multi). Bit areas: X Y M S SM T C; word areas: AI AQ V TCV\n"
    "                    CCV SV. Addresses are decimal and checked against each area's range.\n"
    "  WRITE             VARIABLE=VALUE[,VALUE...], written once at the start:\n"
    "                    V100=1234, V200=1,2,3, M5=1, V10:4=0 (four registers set to 0).\n"
    "                    Values: 0 or 1 for bits, -32768..65535 (or 0x..) for registers.\n"
    "                    X and AI are read-only. Station 0 (@0, with --multi) broadcasts.\n"
    "\n"
    "Line:\n"
    "  -b BAUD           baud rate (default 19200)\n"
    "  -d BITS           data bits, 7 or 8 (default 8)\n"
    "  -P PARITY         parity: none, even or odd (default even)\n"
    "  -s BITS           stop bits, 1 or 2 (default 1)\n"
    "  -o SECONDS        reply timeout (default 1.0)\n"
    "  --byte-timeout MS longest pause inside a reply before it counts as short (default\n"
    "                    50). USB adapters deliver in chunks up to their latency timer\n"
    "                    (16 ms on common ones) apart; a reply ends at its length anyway.\n"
    "  --gap US          the same pause, in microseconds (older spelling)\n"
    "  --late-guard MS   after a reply that never came, the quiet the line must keep\n"
    "                    before the next request, in case it comes late (default: the\n"
    "                    reply timeout)\n"
    "  --echo MODE       auto, on or off (default auto): whether the adapter hands back\n"
    "                    what ln-poll sends (2-wire RS-485); auto finds out at start\n"
    "  --rs485           kernel RS-485 mode: RTS drives the transmitter while sending\n"
    "  --rs485-delays B,A  RTS delays before and after sending in RS-485 mode, in ms\n"
    "  --rts             raise RTS by hand around each frame, for adapters that need it\n"
    "  --turnaround MS   pause after a broadcast before the next request (default 100)\n"
    "\n"
    "Driver:\n"
    "  -a STATION        station number, 1..247 (default 1)\n"
    "  --retries N       failed exchanges sent again before a request is given up\n"
    "                    (default 2)\n"
    "  --block N         largest request: registers, or bytes of 8 bits (default 32)\n"
    "  --multi           multi-station mode: each variable carries its own station (@N)\n"
    "  --lib PATH        the driver library (default: the one built beside ln-poll)\n"
    "\n"
    "Polling and output:\n"
    "  -l MS             poll interval: pause between scans, in milliseconds (default 1000)\n"
    "  -1                one full scan, then exit; status 0 only if every read succeeded\n"
    "  --count N         stop after N scans\n"
    "  --once VARIABLE   a one-shot read, reported when it completes (may be repeated)\n"
    "  --trace           show every frame sent and received, in hex, with its meaning\n"
    "  --json            print the values as JSON, one object per line\n"
    "  --simulate        poll the simulated controller (then no DEVICE is given); it\n"
    "                    answers station -a and every @N, with a counter in V0, the clock\n"
    "                    in SV0..SV5, a ramp in AI0, clock bits SM0..SM2, a light on Y0..Y7\n"
    "  -h, --help        this text\n"
    "\n"
    "Each scan shows its time, the frames it took, retries, give-ups and the link\n"
    "state; on exit a summary of frames sent, received, errors and the loss rate\n"
    "goes to standard error. A stopped or unplugged controller shows the link down\n"
    "and its requests given up; polling resumes by itself when it answers again.\n"
    "\n"
    "Exit status: 0 success; 1 a read or write failed (with -1 or --count), or\n"
    "nothing could be read; 2 bad input, or the device cannot be used.\n";

std::atomic<PollEngine *> gEngine{ nullptr };
std::atomic<bool> gStop{ false };

void OnSignal(int)
{
    gStop = true;
    PollEngine *e = gEngine.load();
    if (e)
        e->requestStop();
}

int Bad(const std::string &message)
{
    fprintf(stderr, "ln-poll: %s\n", message.c_str());
    return 2;
}

bool ParseInt(const std::string &text, long low, long high, long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    if (*end || errno || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool ParseSeconds(const std::string &text, double *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    if (*end || errno || !(v > 0) || v > 60)
        return false;
    *out = v;
    return true;
}

struct Options
{
    EngineConfig engine;
    bool once = false;      // -1
    long count = 0;         // scans, 0 = until interrupted
    long pollMs = 1000;
    bool trace = false;
    bool json = false;
    bool simulate = false;
    std::vector<std::string> items;      // variables and writes
    std::vector<std::string> onceItems;  // --once
};

// Returns -1 when parsing succeeded, else the exit status.
int ParseArguments(int argc, char **argv, Options *o)
{
    std::string device;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        if (arg == "-h" || arg == "--help") {
            fputs(kHelp, stdout);
            return 0;
        } else if (arg == "-1") {
            o->once = true;
        } else if (arg == "--trace") {
            o->trace = true;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--multi") {
            o->engine.multi = true;
        } else if (arg == "--simulate") {
            o->simulate = true;
        } else if (arg == "--rs485") {
            o->engine.serial.rs485 = true;
        } else if (arg == "--rts") {
            o->engine.serial.rts = true;
        } else if (arg == "-a" || arg == "-b" || arg == "-d" || arg == "-P" || arg == "-s" || arg == "-o"
                   || arg == "-l" || arg == "--count" || arg == "--retries" || arg == "--block" || arg == "--once"
                   || arg == "--lib" || arg == "--gap" || arg == "--turnaround" || arg == "--byte-timeout"
                   || arg == "--late-guard" || arg == "--echo" || arg == "--rs485-delays") {
            if (!value(&v))
                return Bad("option " + arg + " needs a value (see --help)");
            if (arg == "-a") {
                if (!ParseInt(v, 1, 247, &n))
                    return Bad("bad station '" + v + "' (1..247)");
                o->engine.station = static_cast<int>(n);
            } else if (arg == "-b") {
                if (!ParseInt(v, 1, 10000000, &n) || !BaudSupported(static_cast<int>(n)))
                    return Bad("bad baud rate '" + v + "' (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)");
                o->engine.serial.baud = static_cast<int>(n);
            } else if (arg == "-d") {
                if (!ParseInt(v, 7, 8, &n))
                    return Bad("bad data bits '" + v + "' (7 or 8)");
                o->engine.serial.dataBits = static_cast<int>(n);
            } else if (arg == "-P") {
                if (v == "none") o->engine.serial.parity = 'N';
                else if (v == "even") o->engine.serial.parity = 'E';
                else if (v == "odd") o->engine.serial.parity = 'O';
                else return Bad("bad parity '" + v + "' (none, even or odd)");
            } else if (arg == "-s") {
                if (!ParseInt(v, 1, 2, &n))
                    return Bad("bad stop bits '" + v + "' (1 or 2)");
                o->engine.serial.stopBits = static_cast<int>(n);
            } else if (arg == "-o") {
                if (!ParseSeconds(v, &o->engine.timeoutS))
                    return Bad("bad reply timeout '" + v + "' (seconds, above 0, at most 60)");
            } else if (arg == "-l") {
                if (!ParseInt(v, 0, 3600000, &o->pollMs))
                    return Bad("bad poll interval '" + v + "' (milliseconds)");
            } else if (arg == "--count") {
                if (!ParseInt(v, 1, 1000000000, &o->count))
                    return Bad("bad scan count '" + v + "'");
            } else if (arg == "--retries") {
                if (!ParseInt(v, 0, 100, &n))
                    return Bad("bad retry count '" + v + "' (0..100)");
                o->engine.retries = static_cast<int>(n);
            } else if (arg == "--block") {
                if (!ParseInt(v, 1, 125, &n))
                    return Bad("bad block length '" + v + "' (1..125)");
                o->engine.block = static_cast<int>(n);
            } else if (arg == "--once") {
                o->onceItems.push_back(v);
            } else if (arg == "--lib") {
                o->engine.library = v;
            } else if (arg == "--gap") {
                if (!ParseInt(v, 0, 1000000, &n))
                    return Bad("bad gap '" + v + "' (microseconds)");
                o->engine.serial.byteTimeoutUs = n;
            } else if (arg == "--byte-timeout") {
                if (!ParseInt(v, 0, 60000, &n))
                    return Bad("bad byte timeout '" + v + "' (milliseconds)");
                o->engine.serial.byteTimeoutUs = n * 1000;
            } else if (arg == "--late-guard") {
                if (!ParseInt(v, 0, 60000, &n))
                    return Bad("bad late guard '" + v + "' (milliseconds)");
                o->engine.lateGuardMs = static_cast<int>(n);
            } else if (arg == "--echo") {
                if (v == "auto") o->engine.echo = EchoMode::Auto;
                else if (v == "on") o->engine.echo = EchoMode::On;
                else if (v == "off") o->engine.echo = EchoMode::Off;
                else return Bad("bad echo mode '" + v + "' (auto, on or off)");
            } else if (arg == "--rs485-delays") {
                long before = 0, after = 0;
                const size_t comma = v.find(',');
                if (comma == std::string::npos || !ParseInt(v.substr(0, comma), 0, 1000, &before)
                    || !ParseInt(v.substr(comma + 1), 0, 1000, &after))
                    return Bad("bad RS-485 delays '" + v + "' (BEFORE_MS,AFTER_MS)");
                o->engine.serial.rs485BeforeMs = static_cast<int>(before);
                o->engine.serial.rs485AfterMs = static_cast<int>(after);
            } else if (arg == "--turnaround") {
                if (!ParseInt(v, 0, 60000, &n))
                    return Bad("bad turnaround '" + v + "' (milliseconds)");
                o->engine.turnaroundMs = static_cast<int>(n);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Bad("unknown option '" + arg + "' (see --help)");
        } else if (arg.find('/') != std::string::npos) {
            if (!device.empty())
                return Bad("more than one device given: " + device + " and " + arg);
            device = arg;
        } else {
            o->items.push_back(arg);
        }
    }
    if (o->simulate && !device.empty())
        return Bad("--simulate polls the simulated controller; leave out the device " + device);
    if (device.empty())
        o->simulate = true;
    o->engine.serial.device = device;
    if (o->items.empty() && o->onceItems.empty())
        return Bad("nothing to poll: give variables such as V100:4 M0:16 (see --help)");
    return -1;
}

void PrintTrace(const Exchange &e)
{
    printf("> %-40s  %s\n", Hex(e.sent).c_str(), DescribeRequest(e).c_str());
    if (e.replyLength == 0)
        printf("< %-40s  %s\n", "(none awaited)", DescribeOutcome(e).c_str());
    else
        printf("< %-40s  %s\n", e.received.isEmpty() ? "(nothing)" : Hex(e.received).c_str(), DescribeOutcome(e).c_str());
    fflush(stdout);
}

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

std::string JsonValues(const std::vector<int> &values)
{
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i)
        s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}

std::string VariableKey(const Variable &v, bool multi)
{
    std::string key = v.area + std::to_string(v.address);
    if (v.count > 1)
        key += ":" + std::to_string(v.count);
    if (multi)
        key += "@" + std::to_string(v.station);
    return key;
}

void PrintTable(PollEngine &engine, const std::vector<Variable> &vars, long scan, const ScanResult &r, bool redraw)
{
    const bool multi = engine.config().multi;
    if (redraw)
        printf("\033[H\033[J");
    printf("scan %ld  %.1f ms  %d frames  %d retries  %d give-ups  link %s\n", scan, r.ms, r.frames, r.retries,
           r.giveUps, engine.linkUp() ? "up" : "DOWN");
    printf("  %-16s %6s  %6s  %6s\n", "", "dec", "hex", "signed");
    for (const Variable &v : vars) {
        const std::vector<int> values = engine.values(v);
        if (v.bit) {
            for (int i = 0; i < v.count; i += 16) {
                const int n = std::min(16, v.count - i);
                std::string name = ElementName(v, i, multi);
                if (n > 1)
                    name = v.area + std::to_string(v.address + i) + ".." + ElementName(v, i + n - 1, multi);
                std::string bits;
                for (int k = 0; k < n; ++k)
                    bits += (k ? (k % 8 ? " " : "  ") : "") + std::to_string(values[static_cast<size_t>(i + k)]);
                printf("  %-16s %s\n", name.c_str(), bits.c_str());
            }
        } else {
            for (int i = 0; i < v.count; ++i) {
                const int value = values[static_cast<size_t>(i)];
                printf("  %-16s %6d  0x%04X  %6d\n", ElementName(v, i, multi).c_str(), value, value,
                       static_cast<int>(static_cast<int16_t>(value)));
            }
        }
    }
    fflush(stdout);
}

void PrintJson(PollEngine &engine, const std::vector<Variable> &vars, long scan, const ScanResult &r)
{
    const bool multi = engine.config().multi;
    std::string s = "{\"scan\":" + std::to_string(scan);
    char ms[32];
    snprintf(ms, sizeof ms, "%.2f", r.ms);
    s += ",\"ms\":" + std::string(ms) + ",\"ok\":" + (r.ok ? "true" : "false") + ",\"link\":"
        + (engine.linkUp() ? "\"up\"" : "\"down\"") + ",\"frames\":" + std::to_string(r.frames)
        + ",\"retries\":" + std::to_string(r.retries) + ",\"giveUps\":" + std::to_string(r.giveUps) + ",\"values\":{";
    for (size_t i = 0; i < vars.size(); ++i)
        s += (i ? "," : "") + JsonString(VariableKey(vars[i], multi)) + ":" + JsonValues(engine.values(vars[i]));
    printf("%s}}\n", s.c_str());
    fflush(stdout);
}

struct Request
{
    int id;
    Variable var;
};

// Reports the writes and one-shot reads whose callbacks came; false if one was given up.
bool ReportCompletions(PollEngine &engine, const std::vector<Request> &writes, const std::vector<Request> &onces,
                       bool json)
{
    bool ok = true;
    const bool multi = engine.config().multi;
    for (const Completion &c : engine.takeCompletions()) {
        const bool isOnce = c.requestType == kOnceRequestType;
        const std::vector<Request> &list = isOnce ? onces : writes;
        for (const Request &r : list) {
            if (r.id != c.requestId)
                continue;
            const bool done = c.status == 1;
            ok = ok && done;
            if (json) {
                std::string s = std::string("{\"") + (isOnce ? "once" : "write") + "\":" + JsonString(r.var.text)
                    + ",\"status\":" + std::to_string(c.status);
                if (isOnce && done)
                    s += ",\"values\":" + JsonValues(engine.values(r.var));
                printf("%s}\n", s.c_str());
            } else if (isOnce) {
                std::string vals;
                if (done) {
                    for (int v : engine.values(r.var))
                        vals += " " + std::to_string(v);
                }
                printf("once %s: %s%s\n", VariableKey(r.var, multi).c_str(), done ? "read," : "given up (status 2)",
                       vals.c_str());
            } else {
                printf("write %s: %s\n", r.var.text.c_str(), done ? "done (status 1)" : "given up (status 2)");
            }
        }
    }
    fflush(stdout);
    return ok;
}

void SleepInterruptible(long ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    const int parsed = ParseArguments(argc, argv, &o);
    if (parsed >= 0)
        return parsed;

    PollEngine engine(o.engine);
    std::string message;
    if (!engine.loadDriver(&message))
        return Bad(message);

    std::vector<Variable> reads;
    std::vector<Variable> writes;
    std::vector<Variable> onces;
    for (const std::string &item : o.items) {
        Variable v;
        if (!engine.parse(item, true, &v, &message))
            return Bad(message);
        (v.values.empty() ? reads : writes).push_back(v);
    }
    for (const std::string &item : o.onceItems) {
        Variable v;
        if (!engine.parse(item, false, &v, &message))
            return Bad(message);
        onces.push_back(v);
    }

    std::unique_ptr<lnsim::Simulator> sim;
    if (o.simulate) {
        lnsim::Options so;
        std::set<int> stations = { o.engine.station };
        for (const std::vector<Variable> *list : { &reads, &writes, &onces }) {
            for (const Variable &v : *list) {
                if (v.station > 0)
                    stations.insert(v.station);
            }
        }
        so.stations.assign(stations.begin(), stations.end());
        so.live = true;
        so.baud = o.engine.serial.baud;
        sim.reset(new lnsim::Simulator(so));
        if (!sim->openPty(&message))
            return Bad("cannot start the simulated controller: " + message);
        engine.setDevice(sim->devicePath());
        fprintf(stderr, "ln-poll: polling the simulated controller on %s\n", sim->devicePath().c_str());
    }
    engine.onNotice = [](const std::string &text) { fprintf(stderr, "ln-poll: %s\n", text.c_str()); };
    if (engine.openLine(&message) != OpenError::None)
        return Bad(message);

    gEngine = &engine;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    if (o.trace)
        engine.onExchange = PrintTrace;

    engine.setVariables(reads);
    std::vector<Request> writeRequests, onceRequests;
    for (const Variable &v : writes) {
        const int id = engine.write(v);
        if (id < 0)
            return Bad("'" + v.text + "': the driver refused the write");
        writeRequests.push_back(Request{ id, v });
    }
    for (const Variable &v : onces) {
        const int id = engine.readOnce(v);
        if (id < 0)
            return Bad("'" + v.text + "': the driver refused the one-shot read");
        onceRequests.push_back(Request{ id, v });
    }

    const bool redraw = !o.trace && !o.json && isatty(STDOUT_FILENO) && !o.once;
    const long scans = o.once ? 1 : o.count;
    bool allOk = true;
    bool anyGood = false;
    for (long scan = 1; !gStop && (scans == 0 || scan <= scans); ++scan) {
        const ScanResult r = engine.scan();
        if (gStop && !r.complete)
            break;
        allOk = allOk && r.ok;
        anyGood = anyGood || r.ok;
        if (!reads.empty()) {
            if (o.json)
                PrintJson(engine, reads, scan, r);
            else
                PrintTable(engine, reads, scan, r, redraw);
        }
        allOk = ReportCompletions(engine, writeRequests, onceRequests, o.json) && allOk;
        if (scans != 0 && scan == scans)
            break;
        SleepInterruptible(o.pollMs);
    }
    // Writes and one-shot reads still waiting get their turn before the exit.
    if (!gStop && engine.pending() > 0) {
        const long perRequest = static_cast<long>((o.engine.retries + 1) * (o.engine.timeoutS * 1000 + 50));
        engine.settle(perRequest * (engine.pending() + 1) + 1000);
        allOk = ReportCompletions(engine, writeRequests, onceRequests, o.json) && allOk;
        allOk = allOk && engine.pending() == 0;
    }
    gEngine = nullptr;

    // What the driver still holds (the device gone) is said, never lost silently.
    if (engine.pending() > 0) {
        fprintf(stderr, "ln-poll: %d write(s) or one-shot read(s) still queued at exit%s\n", engine.pending(),
                engine.deviceGone() ? " (the device is gone)" : "");
        allOk = false;
    }

    const Counters c = engine.counters();
    const double loss = c.sent ? 100.0 * c.errors / c.sent : 0.0;
    fprintf(stderr,
            "ln-poll: %lld frames sent, %lld received, %lld errors (%lld retried, %lld given up), loss %.1f%%, "
            "%lld late and %lld foreign replies set aside, %lld outages\n",
            static_cast<long long>(c.sent), static_cast<long long>(c.received), static_cast<long long>(c.errors),
            static_cast<long long>(c.retries), static_cast<long long>(c.giveUps), loss, static_cast<long long>(c.late),
            static_cast<long long>(c.foreign), static_cast<long long>(c.outages));
    if (scans != 0)
        return allOk ? 0 : 1;
    return anyGood || reads.empty() ? 0 : 1;
}
