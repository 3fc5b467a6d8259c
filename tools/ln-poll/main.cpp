// ln-poll: polls a Korlund LN controller through the driver library, on a
// serial line or on a simulated controller, and shows the values live.
#include "poll_engine.h"

#include "library_identity.h"
#include "station_scan.h"
#include "stats_report.h"
#include "ln-poll_help.h"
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
    bool stats = false;
    bool scan = false;          // --scan: find controllers instead of polling
    bool scanSettings = false;  // at every common rate and format too
    int scanFrom = 1, scanTo = 247;
    bool stationRange = false;  // -a FROM-TO
    long scanTimeoutMs = 80;
    bool simulate = false;
    bool version = false;
    WordOrder wordOrder = WordOrder::LowFirst;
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
        } else if (arg == "--stats") {
            o->stats = true;
        } else if (arg == "--scan") {
            o->scan = true;
        } else if (arg == "--scan-settings") {
            o->scan = o->scanSettings = true;
        } else if (arg == "--multi") {
            o->engine.multi = true;
        } else if (arg == "--simulate") {
            o->simulate = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (arg == "--word-order") {
            if (!value(&v))
                return Bad("option " + arg + " needs a value (see --help)");
            if (!ParseWordOrder(v, &o->wordOrder))
                return Bad("bad word order '" + v + "' (low-first or high-first)");
        } else if (arg == "--rs485") {
            o->engine.serial.rs485 = true;
        } else if (arg == "--rts") {
            o->engine.serial.rts = true;
        } else if (arg == "-a" || arg == "-b" || arg == "-d" || arg == "-P" || arg == "-s" || arg == "-o"
                   || arg == "-l" || arg == "--count" || arg == "--retries" || arg == "--block" || arg == "--once"
                   || arg == "--lib" || arg == "--gap" || arg == "--turnaround" || arg == "--byte-timeout"
                   || arg == "--late-guard" || arg == "--echo" || arg == "--rs485-delays"
                   || arg == "--connect-timeout" || arg == "--scan-timeout") {
            if (!value(&v))
                return Bad("option " + arg + " needs a value (see --help)");
            if (arg == "-a") {
                const size_t dash = v.find('-');
                long to = 0;
                if (dash != std::string::npos && dash > 0) {
                    if (!ParseInt(v.substr(0, dash), 1, 247, &n) || !ParseInt(v.substr(dash + 1), n, 247, &to))
                        return Bad("bad station range '" + v + "' (FROM-TO, 1..247)");
                    o->stationRange = true;
                    o->scanFrom = static_cast<int>(n);
                    o->scanTo = static_cast<int>(to);
                } else if (!ParseInt(v, 1, 247, &n)) {
                    return Bad("bad station '" + v + "' (1..247)");
                } else {
                    o->scanFrom = o->scanTo = static_cast<int>(n);
                }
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
            } else if (arg == "--scan-timeout") {
                if (!ParseInt(v, 1, 60000, &o->scanTimeoutMs))
                    return Bad("bad scan timeout '" + v + "' (milliseconds, 1..60000)");
            } else if (arg == "--connect-timeout") {
                if (!ParseInt(v, 1, 600000, &n))
                    return Bad("bad connect timeout '" + v + "' (milliseconds, 1..600000)");
                o->engine.serial.connectTimeoutMs = static_cast<int>(n);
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
    if (o->stationRange && !o->scan)
        return Bad("a station range (-a FROM-TO) is for --scan; poll one station, or several with --multi");
    if (o->scan && !o->items.empty())
        return Bad("--scan finds controllers; leave out the variables (" + o->items.front() + ")");
    if (o->version || o->scan)
        return -1;
    if (o->items.empty() && o->onceItems.empty())
        return Bad("nothing to poll: give variables such as V100:4 M0:16 (see --help)");
    return -1;
}

// To standard output, or to standard error when that carries JSON lines.
void PrintTrace(FILE *to, const Exchange &e)
{
    fprintf(to, "> %-40s  %s\n", Hex(e.sent).c_str(), DescribeRequest(e).c_str());
    if (e.replyLength == 0)
        fprintf(to, "< %-40s  %s\n", "(none awaited)", DescribeOutcome(e).c_str());
    else
        fprintf(to, "< %-40s  %s\n", e.received.isEmpty() ? "(nothing)" : Hex(e.received).c_str(),
                DescribeOutcome(e).c_str());
    fflush(to);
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

std::string JsonValues(const Variable &v, const std::vector<int> &raw)
{
    std::string s = "[";
    for (const std::string &value : ViewValues(v, raw, true))
        s += (s.size() > 1 ? "," : "") + value;
    return s + "]";
}

std::string VariableKey(const Variable &v, bool multi)
{
    std::string key = v.area + std::to_string(v.address);
    if (v.count > 1 || v.view != View::Plain)
        key += ":" + std::to_string(v.count);
    if (v.view != View::Plain)
        key += ":" + ViewName(v.view);
    if (multi)
        key += "@" + std::to_string(v.station);
    return key;
}

// Beside a value that was never read, or whose block was given up in its
// last attempt: the last value is shown, but not as if it were real.
const char kNotValid[] = "  --";

// Why a pass shown is not a whole one.
std::string PassNote(const PollEngine &engine, const ScanResult &r)
{
    if (r.complete)
        return "";
    if (engine.deviceGone())
        return "  (pass cut short: the device is gone)";
    if (!engine.echoKnown())
        return "  (pass cut short: whether the line echoes is not known yet)";
    return "  (pass in progress)";
}

void PrintTable(PollEngine &engine, const std::vector<Variable> &vars, long scan, const ScanResult &r, bool redraw)
{
    const bool multi = engine.config().multi;
    if (redraw)
        printf("\033[H\033[J");
    printf("scan %ld  %.1f ms  %d frames  %d retries  %d give-ups  link %s%s\n", scan, r.ms, r.frames, r.retries,
           r.giveUps, engine.linkUp() ? "up" : "DOWN", PassNote(engine, r).c_str());
    printf("  %-16s %6s  %6s  %6s\n", "", "dec", "hex", "signed");
    for (const Variable &v : vars) {
        const std::vector<int> values = engine.values(v);
        const char *mark = engine.validity(v).valid ? "" : kNotValid;
        if (v.bit) {
            for (int i = 0; i < v.count; i += 16) {
                const int n = std::min(16, v.count - i);
                std::string name = ElementName(v, i, multi);
                if (n > 1)
                    name = v.area + std::to_string(v.address + i) + ".." + ElementName(v, i + n - 1, multi);
                std::string bits;
                for (int k = 0; k < n; ++k)
                    bits += (k ? (k % 8 ? " " : "  ") : "") + std::to_string(values[static_cast<size_t>(i + k)]);
                printf("  %-16s %s%s\n", name.c_str(), bits.c_str(), mark);
            }
        } else if (v.view != View::Plain) {
            const std::vector<std::string> typed = ViewValues(v, values, false);
            const int width = ViewWidth(v.view);
            for (size_t i = 0; i < typed.size(); ++i)
                printf("  %-16s %14s  %s%s\n", ElementName(v, static_cast<int>(i) * width, multi).c_str(),
                       typed[i].c_str(), ViewName(v.view).c_str(), mark);
        } else {
            for (int i = 0; i < v.count; ++i) {
                const int value = values[static_cast<size_t>(i)];
                printf("  %-16s %6d  0x%04X  %6d%s\n", ElementName(v, i, multi).c_str(), value, value,
                       static_cast<int>(static_cast<int16_t>(value)), mark);
            }
        }
    }
    fflush(stdout);
}

void PrintJson(PollEngine &engine, const std::vector<Variable> &vars, long scan, const ScanResult &r)
{
    const bool multi = engine.config().multi;
    const Counters c = engine.counters();
    std::string s = "{\"scan\":" + std::to_string(scan);
    char ms[32];
    snprintf(ms, sizeof ms, "%.2f", r.ms);
    s += ",\"ms\":" + std::string(ms) + ",\"ok\":" + (r.ok ? "true" : "false") + ",\"link\":"
        + (engine.linkUp() ? "\"up\"" : "\"down\"") + ",\"frames\":" + std::to_string(r.frames)
        + ",\"retries\":" + std::to_string(r.retries) + ",\"giveUps\":" + std::to_string(r.giveUps)
        + ",\"stale\":" + std::to_string(c.stale) + ",\"discarded\":" + std::to_string(c.dropped);
    std::string values, valid, age;
    for (size_t i = 0; i < vars.size(); ++i) {
        const std::string key = (i ? "," : "") + JsonString(VariableKey(vars[i], multi)) + ":";
        const Validity state = engine.validity(vars[i]);
        values += key + JsonValues(vars[i], engine.values(vars[i]));
        valid += key + (state.valid ? "true" : "false");
        age += key + (state.ageMs < 0 ? std::string("null") : std::to_string(state.ageMs));
    }
    printf("%s,\"values\":{%s},\"valid\":{%s},\"age_ms\":{%s}}\n", s.c_str(), values.c_str(), valid.c_str(),
           age.c_str());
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
                    s += ",\"values\":" + JsonValues(r.var, engine.values(r.var));
                printf("%s}\n", s.c_str());
            } else if (isOnce) {
                std::string vals;
                if (done) {
                    for (const std::string &v : ViewValues(r.var, engine.values(r.var), false))
                        vals += " " + v;
                }
                printf("once %s: %s%s\n", VariableKey(r.var, multi).c_str(), done ? "read," : "given up (status 2)",
                       vals.c_str());
            } else if (r.var.station == 0 && done) {
                // Nothing answers a broadcast: sent is all that can be said.
                printf("write %s: sent (broadcast, no acknowledgement)\n", r.var.text.c_str());
            } else {
                printf("write %s: %s\n", r.var.text.c_str(), done ? "done (status 1)" : "given up (status 2)");
            }
        }
    }
    fflush(stdout);
    return ok;
}

// ln-poll's version, and which driver it loads: the file the loader
// resolved (dlinfo) and the SONAME in that file's ELF dynamic section.
int PrintVersion(PollEngine &engine)
{
    printf("ln-poll %s\n", LN_VERSION);
    std::string message;
    LibraryIdentity id;
    if (!engine.loadDriver(&message) || !IdentifyLibrary(engine.driver().handle, &id, &message))
        return Bad(message);
    printf("driver %s\n", id.path.c_str());
    if (id.file != id.path)
        printf("  file %s\n", id.file.c_str());
    printf("  SONAME %s (from the file's ELF dynamic section)\n", id.soname.c_str());
    return 0;
}

// Tries the stations of the range; each find on standard output, a
// progress line on a terminal's standard error. 0 found, 1 none, 2 the
// device cannot be used.
int RunScan(const Options &o, const std::string &device)
{
    ScanPlan plan;
    SerialSettings base = o.engine.serial;
    base.device = device;
    const bool tcp = IsTcpDevice(device);
    plan.settings = o.scanSettings && !tcp ? CommonSettings(base) : std::vector<SerialSettings>{ base };
    if (o.scanSettings && tcp)
        fprintf(stderr, "ln-poll: a TCP device has no line settings to try; scanning stations only\n");
    plan.firstStation = o.scanFrom;
    plan.lastStation = o.scanTo;
    plan.tryTimeoutUs = o.scanTimeoutMs * 1000;
    plan.findEcho = o.engine.echo == EchoMode::Auto;
    plan.echo = o.engine.echo == EchoMode::On;
    StationScan scan;
    const bool progress = isatty(STDERR_FILENO) != 0;
    auto clearProgress = [progress]() {
        if (progress)
            fprintf(stderr, "\r\033[K");
    };
    if (progress) {
        scan.onTry = [](const SerialSettings &s, int station) {
            fprintf(stderr, "\rln-poll: scanning %s, station %d ...\033[K", SettingsName(s).c_str(), station);
            fflush(stderr);
        };
    }
    scan.onFind = [&](const ScanFind &f) {
        clearProgress();
        const std::string settings = tcp ? std::string() : SettingsName(f.settings);
        if (o.json) {
            std::string s = "{\"found\":{\"station\":" + std::to_string(f.station) + ",\"device\":"
                + JsonString(device);
            if (!tcp)
                s += ",\"baud\":" + std::to_string(f.settings.baud) + ",\"format\":"
                    + JsonString(SettingsName(f.settings).substr(SettingsName(f.settings).find(' ') + 1));
            printf("%s,\"exception\":%s}}\n", s.c_str(), f.exception ? "true" : "false");
        } else {
            printf("found station %d%s%s%s\n", f.station, tcp ? "" : " at ", settings.c_str(),
                   f.exception ? " (it answered with an exception)" : "");
        }
        fflush(stdout);
    };
    scan.onHint = [&](const ScanHint &h) {
        clearProgress();
        if (o.json)
            printf("{\"hint\":{\"baud\":%d,\"format\":%s,\"replies\":%d}}\n", h.settings.baud,
                   JsonString(SettingsName(h.settings).substr(SettingsName(h.settings).find(' ') + 1)).c_str(),
                   h.replies);
        else
            printf("hint: %d repl%s with a bad CRC or garbled at %s (a wrong format, or noise)\n", h.replies,
                   h.replies == 1 ? "y" : "ies", SettingsName(h.settings).c_str());
        fflush(stdout);
    };
    std::string message;
    const int finds = scan.run(plan, gStop, &message);
    clearProgress();
    if (finds < 0)
        return Bad(message);
    if (finds == 0)
        fprintf(stderr, "ln-poll: no controller answered on stations %d..%d\n", plan.firstStation, plan.lastStation);
    return finds > 0 ? 0 : 1;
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
    if (o.version)
        return PrintVersion(engine);
    if (o.scan && !o.simulate) {
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        return RunScan(o, o.engine.serial.device);
    }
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
        SetWordOrder(&v, o.wordOrder);
        (v.values.empty() ? reads : writes).push_back(v);
    }
    for (const std::string &item : o.onceItems) {
        Variable v;
        if (!engine.parse(item, false, &v, &message))
            return Bad(message);
        SetWordOrder(&v, o.wordOrder);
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
    if (o.scan) {
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        return RunScan(o, sim->devicePath());
    }
    engine.onNotice = [](const std::string &text) { fprintf(stderr, "ln-poll: %s\n", text.c_str()); };
    // Before the line opens: connecting and the echo probe end at a signal too.
    gEngine = &engine;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    if (engine.openLine(&message) != OpenError::None) {
        gEngine = nullptr;
        return gStop ? 1 : Bad(message);
    }
    engine.setVariables(reads);
    std::vector<Request> writeRequests, onceRequests;
    bool allOk = true;
    // Writes and one-shot reads are reported as soon as their callback came,
    // not after the scan that carried them.
    FILE *traceTo = o.json ? stderr : stdout;
    const bool redraw = !o.trace && !o.json && isatty(STDOUT_FILENO) && !o.once;
    long scan = 1;
    bool linkShownUp = true;
    engine.onExchange = [&](const Exchange &e) {
        if (o.trace)
            PrintTrace(traceTo, e);
        // The first request given up shows at once, with every value marked,
        // not only after the whole pass.
        if (!engine.linkUp() && linkShownUp && !o.json && !reads.empty() && !engine.currentPass().complete)
            PrintTable(engine, reads, scan, engine.currentPass(), redraw);
        linkShownUp = engine.linkUp();
        if (e.kind != RequestKind::Cyclic)
            allOk = ReportCompletions(engine, writeRequests, onceRequests, o.json) && allOk;
    };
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

    const long scans = o.once ? 1 : o.count;
    bool anyGood = false;
    for (; !gStop && (scans == 0 || scan <= scans); ++scan) {
        // A pass ends when each block was read or given up, however long.
        const ScanResult r = engine.scan(-1);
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

    engine.onExchange = nullptr;
    if (o.stats && o.json) {
        printf("%s\n", StatsJson(engine).c_str());
        fflush(stdout);
    } else if (o.stats) {
        PrintBlockStats(stderr, engine);
    }
    fprintf(stderr, "ln-poll: %s\n", SummaryLine(engine.counters()).c_str());
    if (scans != 0)
        return allOk ? 0 : 1;
    return anyGood || reads.empty() ? 0 : 1;
}
