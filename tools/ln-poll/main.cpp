// ln-poll: polls a Korlund LN controller through the driver library, on a
// serial line or on a simulated controller, and shows the values live.
#include "poll_engine.h"

#include "library_identity.h"
#include "line_options.h"
#include "line_capture.h"
#include "station_scan.h"
#include "stats_report.h"
#include "ln-poll_help.h"
#include "ln_sim.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace lnpoll;

namespace {

// A null pointer here means there is no engine to interrupt. main publishes the engine just before
// it opens the line and clears the pointer once polling has settled, while gStop is the flag that
// the waiting and polling loops test for themselves. A station scan leaves gEngine null and is
// handed gStop instead.
std::atomic<PollEngine *> gEngine{ nullptr };
std::atomic<bool> gStop{ false };

// The flag is stored before the engine is told, so a loop that comes back from an interrupted
// engine call already finds gStop set. Both globals are atomics because the handler can run
// between any two instructions of the code it interrupts.
void OnSignal(int)
{
    gStop = true;
    PollEngine *e = gEngine.load();
    if (e)
        e->requestStop();
}

// Returns 2 so that a caller can print the message and leave in one statement, as in return
// Bad(message). Status 2 stands for a usage or setup failure, apart from 1, which means the run
// itself did not succeed.
int Bad(const std::string &message)
{
    fprintf(stderr, "ln-poll: %s\n", message.c_str());
    return 2;
}

// Filled in two steps: the option table and TakeOperand store single words, then CheckTogether
// tests the combinations and completes simulate and engine.serial.device. Until that second step
// those two fields may not reflect what the command line implies.
struct Options
{
    EngineConfig engine;
    bool help = false;
    bool once = false;      // -1
    long count = 0;         // poll passes, 0 = until interrupted
    long pollMs = 1000;
    bool trace = false;
    bool json = false;
    bool stats = false;
    bool scan = false;          // --scan: search for stations instead of polling
    bool scanSettings = false;  // at every common rate and format too
    bool scanAll = false;       // every settings, also after a find
    // Both ends are inclusive. A plain -a N sets both to N, so --scan -a 5 tries station 5 alone,
    // while --scan without -a covers 1 to 247.
    int scanFrom = 1, scanTo = 247;
    bool stationRange = false;  // -a FROM-TO
    long scanTimeoutMs = 8;
    // Also turned on by CheckTogether when no device is given, so a true value does not mean that
    // --simulate was typed.
    bool simulate = false;
    bool version = false;
    std::string lineSetting;  // the first option given that sets a serial line
    WordOrder wordOrder = WordOrder::LowFirst;
    std::string device;
    std::vector<std::string> items;      // variables and writes
    std::vector<std::string> onceItems;  // --once
    std::string capturePath;             // --capture
    lncapture::Limits captureLimits;
};

using lnserial::BadValue;
using lnserial::Option;

// A whole number from low to high, times `scale`, into *out.
template <typename T>
Option Number(const char *name, T *out, int64_t low, int64_t high, const std::string &what, const std::string &hint,
              int64_t scale = 1)
{
    return lnserial::WholeOption(name, low, high, what, hint, [=](int64_t n) { *out = static_cast<T>(n * scale); });
}

// The false marks an option that takes no value. As with the other options, the function returns
// an empty string for success and a message for a bad value; a flag cannot fail, so it returns the
// empty string.
Option Flag(std::vector<std::string> names, bool *out)
{
    return { names, false, [out](const std::string &) {
                *out = true;
                return std::string();
            } };
}

// -a N, or with --scan a range FROM-TO.
std::string ParseStation(const std::string &v, Options *o)
{
    const size_t dash = v.find('-');
    int64_t from = 0, to = 0;
    if (dash != std::string::npos && dash > 0) {
        if (!lnserial::ParseWhole(v.substr(0, dash), 1, 247, &from)
            || !lnserial::ParseWhole(v.substr(dash + 1), from, 247, &to))
            return BadValue("station range", v, " (FROM-TO, 1..247)");
        o->stationRange = true;
    } else if (!lnserial::ParseWhole(v, 1, 247, &from)) {
        return BadValue("station", v, " (1..247)");
    } else {
        to = from;
    }
    o->scanFrom = static_cast<int>(from);
    o->scanTo = static_cast<int>(to);
    o->engine.station = static_cast<int>(from);
    return std::string();
}

std::string ParseEcho(const std::string &v, EchoMode *echo)
{
    if (v == "auto") *echo = EchoMode::Auto;
    else if (v == "on") *echo = EchoMode::On;
    else if (v == "off") *echo = EchoMode::Off;
    else return BadValue("echo mode", v, " (auto, on or off)");
    return std::string();
}

// Both numbers are required, each 0 to 1000 ms: "2,5" means 2 ms before and 5 ms after. They are
// parsed into locals first, so a bad second number leaves the settings as they were.
std::string ParseRs485Delays(const std::string &v, SerialSettings *serial)
{
    int64_t before = 0, after = 0;
    const size_t comma = v.find(',');
    if (comma == std::string::npos || !lnserial::ParseWhole(v.substr(0, comma), 0, 1000, &before)
        || !lnserial::ParseWhole(v.substr(comma + 1), 0, 1000, &after))
        return BadValue("RS-485 delays", v, " (BEFORE_MS,AFTER_MS)");
    serial->rs485BeforeMs = static_cast<int>(before);
    serial->rs485AfterMs = static_cast<int>(after);
    return std::string();
}

std::string ParseReplyTimeout(const std::string &v, double *seconds)
{
    double s = 0;
    // Written as !(s > 0) rather than s <= 0 because a NaN fails every comparison: this form
    // refuses it, the other would let it through.
    if (!lnserial::ParseReal(v, &s) || !(s > 0) || s > 60)
        return BadValue("reply timeout", v, " (seconds, above 0, at most 60)");
    *seconds = s;
    return std::string();
}

// The returned functions keep pointers and references into *o, so the Options object must stay at
// its address until parsing is over. Options that share a target, such as --gap and
// --byte-timeout, overwrite each other and the last one given wins.
std::vector<Option> OptionTable(Options *o)
{
    EngineConfig &e = o->engine;
    SerialSettings &line = e.serial;
    auto value = [](const char *name, std::function<std::string(const std::string &)> apply) {
        return Option{ { name }, true, apply };
    };
    // Marks the option as one that sets a serial line, which needs a device.
    auto lineOption = [o](Option option) {
        const std::string name = option.names.front();
        auto apply = option.apply;
        // Wraps the original function instead of replacing it. The name is noted before the value
        // is checked, and just the first one is kept: for "-b 9600 --rts" without a device the
        // complaint names -b.
        option.apply = [o, name, apply](const std::string &v) {
            if (o->lineSetting.empty())
                o->lineSetting = name;
            return apply(v);
        };
        return option;
    };
    return {
        { { "-h", "--help" }, false, [o](const std::string &) { o->help = true; return std::string(); }, true },
        Flag({ "-1" }, &o->once),
        Flag({ "--trace" }, &o->trace),
        Flag({ "--json" }, &o->json),
        Flag({ "--stats" }, &o->stats),
        Flag({ "--scan" }, &o->scan),
        { { "--scan-settings" }, false, [o](const std::string &) {
             // The wider scans imply the narrower ones, so --scan-settings works without --scan,
             // and --scan-all turns on all three flags.
             o->scan = o->scanSettings = true;
             return std::string();
         } },
        { { "--scan-all" }, false, [o](const std::string &) {
             o->scan = o->scanSettings = o->scanAll = true;
             return std::string();
         } },
        Flag({ "--multi" }, &e.multi),
        Flag({ "--simulate" }, &o->simulate),
        Flag({ "--version" }, &o->version),
        lineOption(Flag({ "--rs485" }, &line.rs485)),
        lineOption(Flag({ "--rts" }, &line.rts)),
        value("--word-order", [o](const std::string &v) {
            return ParseWordOrder(v, &o->wordOrder) ? std::string()
                                                     : BadValue("word order", v, " (low-first or high-first)");
        }),
        value("-a", [o](const std::string &v) { return ParseStation(v, o); }),
        lineOption(value("-b", [&line](const std::string &v) { return lnserial::ParseBaud(v, &line.baud); })),
        lineOption(value("-d", [&line](const std::string &v) {
            return lnserial::ParseDataBits(v, &line.dataBits);
        })),
        lineOption(value("-P", [&line](const std::string &v) { return lnserial::ParseParity(v, &line.parity); })),
        lineOption(value("-s", [&line](const std::string &v) {
            return lnserial::ParseStopBits(v, &line.stopBits);
        })),
        value("-o", [&e](const std::string &v) { return ParseReplyTimeout(v, &e.timeoutS); }),
        Number("-l", &o->pollMs, 0, 3600000, "poll interval", " (milliseconds)"),
        Number("--count", &o->count, 1, 1000000000, "pass count", ""),
        Number("--retries", &e.retries, 0, 100, "retry count", " (0..100)"),
        Number("--block", &e.block, 1, 125, "block length", " (1..125)"),
        value("--once", [o](const std::string &v) { o->onceItems.push_back(v); return std::string(); }),
        value("--lib", [&e](const std::string &v) { e.library = v; return std::string(); }),
        Number("--gap", &line.byteTimeoutUs, 0, 1000000, "gap", " (microseconds)"),
        Number("--byte-timeout", &line.byteTimeoutUs, 0, 60000, "byte timeout", " (milliseconds)", 1000),
        Number("--scan-timeout", &o->scanTimeoutMs, 1, 60000, "scan timeout", " (milliseconds, 1..60000)"),
        lineOption(Number("--connect-timeout", &line.connectTimeoutMs, 1, 600000, "connect timeout",
                          " (milliseconds, 1..600000)")),
        Number("--late-guard", &e.lateGuardMs, 0, 60000, "late guard", " (milliseconds)"),
        value("--echo", [&e](const std::string &v) { return ParseEcho(v, &e.echo); }),
        lineOption(value("--rs485-delays", [&line](const std::string &v) { return ParseRs485Delays(v, &line); })),
        Number("--turnaround", &e.turnaroundMs, 0, 60000, "turnaround", " (milliseconds)"),
        value("--capture", [o](const std::string &v) { o->capturePath = v; return std::string(); }),
        value("--capture-size", [o](const std::string &v) {
            return lncapture::ParseSize(v, &o->captureLimits.fileBytes)
                       ? std::string()
                       : BadValue("capture size", v, " (megabytes, or kilobytes with k; 0 for no limit)");
        }),
        Number("--capture-files", &o->captureLimits.files, 1, 1000, "capture file count", " (1..1000)"),
    };
}

// A device named without its directory, such as ttyUSB0: no area starts
// that way, and a serial device's name starts with "tty" or stands in /dev.
bool LooksLikeDeviceName(const std::string &word)
{
    size_t letters = 0;
    // isalpha is undefined for negative values other than EOF, and a plain char may be negative
    // for bytes outside ASCII, hence the cast.
    while (letters < word.size() && isalpha(static_cast<unsigned char>(word[letters])))
        ++letters;
    if (FindArea(word.substr(0, letters)))
        return false;
    return word.compare(0, 3, "tty") == 0 || access(("/dev/" + word).c_str(), F_OK) == 0;
}

// A word with a '/' is the device; any other is a variable or a write.
std::string TakeOperand(const std::string &word, Options *o)
{
    if (word.find('/') == std::string::npos) {
        if (LooksLikeDeviceName(word))
            return "'" + word + "' is neither a variable nor a device path; for the device give /dev/" + word;
        o->items.push_back(word);
        return std::string();
    }
    if (!o->device.empty())
        return "more than one device given: " + o->device + " and " + word;
    o->device = word;
    return std::string();
}

// What the options ask for together.
std::string CheckTogether(Options *o)
{
    // This must come before simulate is filled in for a missing device. Later on, a simulation
    // that was asked for could not be told from one that was merely implied, and the
    // forgotten-device check below depends on that difference.
    if (o->simulate && !o->device.empty())
        return "--simulate polls the simulated controller; leave out the device " + o->device;
    // A forgotten device would otherwise poll the simulated controller at
    // settings meant for a real line.
    if (o->device.empty() && !o->simulate && !o->lineSetting.empty())
        return o->lineSetting + " sets a serial line, but no device was given: add one such as /dev/ttyUSB0, "
                                "or --simulate";
    if (o->device.empty())
        o->simulate = true;
    o->engine.serial.device = o->device;
    if (o->stationRange && !o->scan)
        return "a station range (-a FROM-TO) is for --scan; poll one station, or several with --multi";
    // Zero can stand for "not given" here because --count accepts nothing below 1.
    if (o->once && o->count)
        return "-1 and --count " + std::to_string(o->count) + " both set the number of poll passes; give one of them";
    if (o->scan && !o->capturePath.empty())
        return "--capture records polling; --scan writes no capture";
    if (o->scan && !o->items.empty())
        return "--scan finds controllers; leave out the variables (" + o->items.front() + ")";
    if (o->scan && !o->onceItems.empty())
        return "--scan finds controllers; leave out the one-shot reads (--once " + o->onceItems.front() + ")";
    if (o->scan && (o->once || o->count))
        return std::string("--scan tries each station once and polls nothing; leave out ")
            + (o->once ? "-1" : "--count");
    if (o->scan && (o->trace || o->stats))
        return std::string("--scan prints what it finds, not the frames or poll figures; leave out ")
            + (o->trace ? "--trace" : "--stats");
    // --version and --scan are complete requests without variables; a --once item is enough by
    // itself too.
    if (!o->version && !o->scan && o->items.empty() && o->onceItems.empty())
        return "nothing to poll: give variables such as V100:4 M0:16 (see --help)";
    return std::string();
}

// Returns -1 when parsing succeeded, else the exit status.
int ParseArguments(int argc, char **argv, Options *o)
{
    std::string problem = lnserial::ParseCommandLine(argc, argv, OptionTable(o),
                                                     [o](const std::string &w) { return TakeOperand(w, o); });
    if (problem.empty() && o->help) {
        fputs(kHelp, stdout);
        return 0;
    }
    if (problem.empty())
        problem = CheckTogether(o);
    return problem.empty() ? -1 : Bad(problem);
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

// Quotes and backslashes are escaped, and control characters are dropped rather than escaped, so
// the result may be shorter than the input. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// text intact.
std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        // Without the cast, a platform with signed char would see UTF-8 bytes as negative and drop
        // them as control characters.
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

// The wall-clock time in UTC, to the millisecond, as ISO 8601
// ("2026-12-24T22:59:09.123Z"), so that a log lines up with the plant's events.
std::string JsonTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The milliseconds are cut off, not rounded: 999,999,999 ns gives .999. Rounding could give
    // 1000, which would need a carry into the seconds already written.
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
    return "\"" + std::string(text) + "\"";
}

std::string JsonValues(const Variable &v, const std::vector<int> &raw)
{
    std::string s = "[";
    // The list starts as a lone bracket of length 1, so a greater length means that a value is
    // already there and a comma is due.
    for (const std::string &value : ViewValues(v, raw, true))
        s += (s.size() > 1 ? "," : "") + value;
    return s + "]";
}

// Four plain elements from V100 give "V100:4" and a single one gives "V100". A typed view states
// its count even when it is 1, so that the view name always follows as the third part. With
// --multi the station is appended, as in "V100:4@3", because the same address may be polled on
// several stations.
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

// Beside a value whose block was given up in its last attempt: the last
// value is shown, but not as if it were real.
const char kNotValid[] = "  --";
// In place of the values of a variable never read: there is none to show.
const char kNeverRead[] = "(no value: never read)";

// The column labels over a run of rows of one kind, aligned with its rows.
std::string RowHeader(const Variable &v)
{
    char text[80];
    if (v.bit)
        snprintf(text, sizeof text, "  %-16s %s", "", "bits");
    else if (v.view == View::Plain)
        snprintf(text, sizeof text, "  %-16s %6s  %6s  %6s", "", "dec", "hex", "signed");
    else
        snprintf(text, sizeof text, "  %-16s %14s  %s", "", "value", "view");
    return text;
}

// Why a pass shown is not a whole one.
std::string PassNote(const PollEngine &engine, const PassResult &r)
{
    if (r.complete)
        return "";
    if (engine.deviceGone())
        return "  (pass cut short: the device is gone)";
    if (!engine.echoKnown())
        return "  (pass cut short: whether the line echoes is not known yet)";
    return "  (pass in progress)";
}

// Called after a pass, and also in the middle of one by OnExchange, so it has to cope with
// variables not read yet. With redraw it moves the cursor home and clears the screen before
// drawing; without it each table follows the last, as a log needs.
void PrintTable(PollEngine &engine, const std::vector<Variable> &vars, long pass, const PassResult &r, bool redraw)
{
    const bool multi = engine.config().multi;
    if (redraw)
        printf("\033[H\033[J");
    printf("pass %ld  %.1f ms  %d frames  %d retries  %d give-ups  link %s%s\n", pass, r.ms, r.frames, r.retries,
           r.giveUps, engine.linkUp() ? "up" : "DOWN", PassNote(engine, r).c_str());
    std::string header;
    for (const Variable &v : vars) {
        const std::vector<int> values = engine.values(v);
        const Validity state = engine.validity(v);
        const char *mark = state.valid ? "" : kNotValid;
        // Labels are printed when the kind of row changes, so neighbouring variables of one kind
        // share a single header.
        if (RowHeader(v) != header) {
            header = RowHeader(v);
            printf("%s\n", header.c_str());
        }
        // A negative age means that no value was ever read. This is tested before the row formats
        // so that the placeholder contents of values are not shown as a reading. A variable of
        // several elements gets one line for its whole range.
        if (state.ageMs < 0) {
            std::string name = ElementName(v, 0, multi);
            if (v.count > 1)
                name = v.area + std::to_string(v.address) + ".." + ElementName(v, v.count - 1, multi);
            printf("  %-16s %s\n", name.c_str(), kNeverRead);
        } else if (v.bit) {
            // Bits go 16 to a row, with a wider gap after the eighth: 20 bits from M0 give a row
            // M0..M15 and a row M16..M19. A row left with one bit is named by that element alone.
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
            // A typed value spans ViewWidth elements, so the index is scaled back to an element
            // offset: at a width of 2 the second value carries the name of element 2.
            for (size_t i = 0; i < typed.size(); ++i)
                printf("  %-16s %14s  %s%s\n", ElementName(v, static_cast<int>(i) * width, multi).c_str(),
                       typed[i].c_str(), ViewName(v.view).c_str(), mark);
        } else {
            for (int i = 0; i < v.count; ++i) {
                const int value = values[static_cast<size_t>(i)];
                // The same 16 bits are shown three ways. A raw 65535 prints as 65535, 0xFFFF and
                // -1; the cast to int16_t is what produces the signed reading.
                printf("  %-16s %6d  0x%04X  %6d%s\n", ElementName(v, i, multi).c_str(), value, value,
                       static_cast<int>(static_cast<int16_t>(value)), mark);
            }
        }
    }
    fflush(stdout);
}

// Writes one object per pass on one line and flushes it, so a program reading a pipe gets each
// pass as it ends. The values, valid and age_ms objects are built in one loop with the same keys,
// so a reader can look up a variable in any of them.
void PrintJson(PollEngine &engine, const std::vector<Variable> &vars, long pass, const PassResult &r)
{
    const bool multi = engine.config().multi;
    const Counters c = engine.counters();
    // "scan" is the older name of the same number, kept for the scripts that read it.
    std::string s = "{\"pass\":" + std::to_string(pass) + ",\"scan\":" + std::to_string(pass) + ",\"time\":"
        + JsonTime();
    char ms[32];
    snprintf(ms, sizeof ms, "%.2f", r.ms);
    // frames, retries and giveUps belong to this pass, while stale and discarded come from the
    // engine's own counters and not from the pass result.
    s += ",\"ms\":" + std::string(ms) + ",\"ok\":" + (r.ok ? "true" : "false") + ",\"link\":"
        + (engine.linkUp() ? "\"up\"" : "\"down\"") + ",\"frames\":" + std::to_string(r.frames)
        + ",\"retries\":" + std::to_string(r.retries) + ",\"giveUps\":" + std::to_string(r.giveUps)
        + ",\"stale\":" + std::to_string(c.stale) + ",\"discarded\":" + std::to_string(c.dropped);
    std::string values, valid, age;
    for (size_t i = 0; i < vars.size(); ++i) {
        const std::string key = (i ? "," : "") + JsonString(VariableKey(vars[i], multi)) + ":";
        const Validity state = engine.validity(vars[i]);
        // A variable never read has null for value and age. One that was read before but is not
        // valid now keeps its last value and age here, so a reader must look at valid before using
        // the number.
        values += key + (state.ageMs < 0 ? std::string("null") : JsonValues(vars[i], engine.values(vars[i])));
        valid += key + (state.valid ? "true" : "false");
        age += key + (state.ageMs < 0 ? std::string("null") : std::to_string(state.ageMs));
    }
    printf("%s,\"values\":{%s},\"valid\":{%s},\"age_ms\":{%s}}\n", s.c_str(), values.c_str(), valid.c_str(),
           age.c_str());
    fflush(stdout);
}

// Ties the id that the engine returned on queueing to a copy of the variable, so that a
// completion, which carries the id, can be reported under the words the user typed.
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
            // Status 1 means success, and any other status counts as given up. Values are printed
            // just for a successful one-shot read, since a failed one has brought nothing new to
            // show.
            const bool done = c.status == 1;
            ok = ok && done;
            if (json) {
                std::string s = std::string("{\"") + (isOnce ? "once" : "write") + "\":" + JsonString(r.var.text)
                    + ",\"status\":" + std::to_string(c.status) + ",\"time\":" + JsonTime();
                if (isOnce && done)
                    s += ",\"values\":" + JsonValues(r.var, engine.values(r.var));
                printf("%s}\n", s.c_str());
            } else if (isOnce) {
                std::string vals;
                if (done) {
                    for (const std::string &v : ViewValues(r.var, engine.values(r.var), false))
                        vals += " " + v;
                }
                printf("once %s: %s%s\n", VariableKey(r.var, multi).c_str(),
                       done ? "read," : "given up (status 2: no good reply)", vals.c_str());
            } else if (r.var.station == 0 && done) {
                // Nothing answers a broadcast: sent is all that can be said.
                printf("write %s: sent (broadcast, no acknowledgement)\n", r.var.text.c_str());
            } else {
                printf("write %s: %s\n", r.var.text.c_str(),
                       done ? "done (status 1: carried out)" : "given up (status 2: not confirmed by the controller)");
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
    // The driver has to be loaded first, because the identity is looked up through its handle. No
    // line is opened for this.
    if (!engine.loadDriver(&message) || !IdentifyLibrary(engine.driver().handle, &id, &message))
        return Bad(message);
    printf("driver %s\n", id.path.c_str());
    // The second line appears when the path used for loading and the file behind it differ, for
    // instance through a symbolic link.
    if (id.file != id.path)
        printf("  file %s\n", id.file.c_str());
    printf("  SONAME %s (from the file's ELF dynamic section)\n", id.soname.c_str());
    return 0;
}

// "4 min 05 s", "12 s".
std::string Duration(int64_t us)
{
    const long seconds = static_cast<long>((us + 999999) / 1000000);
    char text[32];
    if (seconds >= 60)
        snprintf(text, sizeof text, "%ld min %02ld s", seconds / 60, seconds % 60);
    else
        snprintf(text, sizeof text, "%ld s", seconds);
    return text;
}

std::string SettingsList(const std::vector<SerialSettings> &settings)
{
    std::string out;
    for (const SerialSettings &s : settings)
        out += (out.empty() ? "" : ", ") + SettingsName(s);
    return out;
}

// On standard error, so standard output keeps one line per find or hint.
void PrintScanSummary(const ScanSummary &sum, const ScanPlan &plan, bool tcp)
{
    fprintf(stderr, "ln-poll: scan %s: %ld tr%s of stations %d..%d at %zu setting%s in %s\n",
            sum.interrupted ? "interrupted" : "done", sum.tries, sum.tries == 1 ? "y" : "ies", plan.firstStation,
            plan.lastStation, sum.tried.size(), sum.tried.size() == 1 ? "" : "s", Duration(sum.elapsedUs).c_str());
    if (sum.finds.empty()) {
        fprintf(stderr, "ln-poll: no controller answered on stations %d..%d%s%s\n", plan.firstStation,
                plan.lastStation, tcp || sum.tried.empty() ? "" : " at ", tcp ? "" : SettingsList(sum.tried).c_str());
    } else {
        std::string answered;
        for (const ScanFind &f : sum.finds)
            answered += (answered.empty() ? "" : ", ") + std::to_string(f.station)
                + (tcp ? std::string() : " at " + SettingsName(f.settings));
        fprintf(stderr, "ln-poll: answered: station%s %s\n", sum.finds.size() == 1 ? "" : "s", answered.c_str());
        // Without --scan-all, fewer settings tried than planned is explained to the user, so that
        // the short list is not mistaken for the whole search.
        if (!plan.allSettings && sum.tried.size() < plan.settings.size())
            fprintf(stderr, "ln-poll: stopped after the settings that answered (--scan-all tries the rest)\n");
    }
    if (!sum.hints.empty()) {
        std::vector<SerialSettings> where;
        for (const ScanHint &h : sum.hints)
            where.push_back(h.settings);
        fprintf(stderr, "ln-poll: hints: bytes that made no good reply at %s\n", SettingsList(where).c_str());
        // An answer that begins after the turnaround meets the next request
        // on a half-duplex line: as garbled as a wrong format.
        fprintf(stderr, "ln-poll: a controller slower to answer than --scan-timeout (%ld ms) leaves such bytes too: "
                        "try a longer --scan-timeout at those settings\n",
                static_cast<long>(plan.turnaroundUs / 1000));
    }
}

// Tries the stations of the range; each find on standard output, a
// progress line on a terminal's standard error. 0 found, 1 none, 2 the
// device cannot be used.
int RunStationScan(const Options &o, const std::string &device)
{
    ScanPlan plan;
    SerialSettings base = o.engine.serial;
    base.device = device;
    const bool tcp = IsTcpDevice(device);
    // With --scan-settings on a serial line the plan holds the common settings derived from the
    // given ones; otherwise it holds the given settings alone.
    plan.settings = o.scanSettings && !tcp ? CommonSettings(base) : std::vector<SerialSettings>{ base };
    if (o.scanSettings && tcp)
        fprintf(stderr, "ln-poll: a TCP device has no line settings to try; scanning stations only\n");
    plan.firstStation = o.scanFrom;
    plan.lastStation = o.scanTo;
    plan.turnaroundUs = o.scanTimeoutMs * 1000;
    plan.allSettings = o.scanAll;
    // Echo mode auto makes the scan find out for itself. With on or off that search is skipped and
    // echo carries the fixed answer.
    plan.findEcho = o.engine.echo == EchoMode::Auto;
    plan.echo = o.engine.echo == EchoMode::On;
    StationScan scan;
    const bool progress = isatty(STDERR_FILENO) != 0;
    auto clearProgress = [progress]() {
        // The progress line has no newline, so it must be wiped before anything else is printed,
        // or a find would be appended to it on a terminal. When standard error is not a terminal
        // this does nothing, which keeps escape codes out of log files.
        if (progress)
            fprintf(stderr, "\r\033[K");
    };
    if (progress) {
        scan.onTry = [](const ScanProgress &p) {
            fprintf(stderr, "\rln-poll: scanning %s, station %d (try %ld of %ld, %s left) ...\033[K",
                    SettingsName(*p.settings).c_str(), p.station, p.tried + 1, p.total,
                    Duration(p.leftUs).c_str());
            fflush(stderr);
        };
    }
    scan.onFind = [&](const ScanFind &f) {
        clearProgress();
        const std::string settings = tcp ? std::string() : SettingsName(f.settings);
        if (o.json) {
            std::string s = "{\"found\":{\"station\":" + std::to_string(f.station) + ",\"device\":"
                + JsonString(device);
            // The baud rate has its own key, so format takes just what follows the first space of
            // the settings name. Without a space, find returns npos, and adding 1 wraps to 0,
            // which yields the whole name.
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
    PrintScanSummary(scan.summary(), plan, tcp);
    return finds > 0 ? 0 : 1;
}

// Sleeps in slices of 10 ms, so a signal ends even an hour-long interval within about one slice.
// The steady clock keeps the wait right when the system time is changed. Zero returns at once.
void SleepInterruptible(long ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Installed late on purpose in each path: until then a signal ends the process in the default way,
// whereas afterwards it just sets the flags, and the running code has to notice them.
void CatchStopSignals()
{
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
}

// The words of the command line as the driver reads them.
struct Work
{
    std::vector<Variable> reads, writes, onces;
    std::vector<Request> writeRequests, onceRequests;
};

// Needs a loaded driver, since the engine does the parsing. It stops at the first bad word with
// the engine's message. An operand that carries values is a write, and one without is polled.
bool ParseItems(const PollEngine &engine, const Options &o, Work *w, std::string *message)
{
    for (const std::string &item : o.items) {
        Variable v;
        if (!engine.parse(item, true, &v, message))
            return false;
        SetWordOrder(&v, o.wordOrder);
        (v.values.empty() ? w->reads : w->writes).push_back(v);
    }
    for (const std::string &item : o.onceItems) {
        Variable v;
        if (!engine.parse(item, false, &v, message))
            return false;
        SetWordOrder(&v, o.wordOrder);
        w->onces.push_back(v);
    }
    return true;
}

// The simulated controller answers -a and every station a variable names.
std::unique_ptr<lnsim::Simulator> StartSimulator(const Options &o, const Work &w, std::string *message)
{
    lnsim::Options so;
    // A set, so that a station named by several variables is listed once: -a 3 with variables on
    // stations 5 and 3 gives 3 and 5. Station 0 is left out because it is the broadcast address,
    // to which no controller answers.
    std::set<int> stations = { o.engine.station };
    for (const std::vector<Variable> *list : { &w.reads, &w.writes, &w.onces }) {
        for (const Variable &v : *list) {
            if (v.station > 0)
                stations.insert(v.station);
        }
    }
    so.stations.assign(stations.begin(), stations.end());
    so.live = true;
    so.baud = o.engine.serial.baud;
    std::unique_ptr<lnsim::Simulator> sim(new lnsim::Simulator(so));
    if (!sim->openPty(message)) {
        *message = "cannot start the simulated controller: " + *message;
        return nullptr;
    }
    return sim;
}

// Queues the writes and one-shot reads; the message names the one refused.
bool QueueRequests(PollEngine &engine, Work *w, std::string *message)
{
    for (const Variable &v : w->writes) {
        const int id = engine.write(v);
        if (id < 0) {
            *message = "'" + v.text + "': the driver refused the write";
            return false;
        }
        w->writeRequests.push_back(Request{ id, v });
    }
    for (const Variable &v : w->onces) {
        const int id = engine.readOnce(v);
        if (id < 0) {
            *message = "'" + v.text + "': the driver refused the one-shot read";
            return false;
        }
        w->onceRequests.push_back(Request{ id, v });
    }
    return true;
}

// Shared by the polling loop, the exchange callback and the final settling. allOk can only go from
// true to false and anyGood from false to true, and main derives the exit status from the two.
struct Outcome
{
    bool allOk = true;     // every read, write and one-shot read succeeded
    bool anyGood = false;  // some poll pass succeeded
    long pass = 1;         // the poll pass under way
};

// The table drawn again in place, on a terminal that shows nothing else.
bool Redraw(const Options &o)
{
    return !o.trace && !o.json && isatty(STDOUT_FILENO) && !o.once;
}

// Poll passes until the count is reached or a signal stops them, each
// printed as it ends.
void PollPasses(PollEngine &engine, const Options &o, const Work &w, long passes, Outcome *out)
{
    const bool redraw = Redraw(o);
    // The counter is a reference into the outcome, because OnExchange prints the table during a
    // pass and needs its number. A count of zero means no limit.
    for (long &pass = out->pass; !gStop && (passes == 0 || pass <= passes); ++pass) {
        // A pass ends when each block was read or given up, however long.
        const PassResult r = engine.pass(-1);
        // A pass broken off by a signal is dropped: it is neither printed nor counted as a
        // failure. A pass that had completed before the signal was noticed is still reported.
        if (gStop && !r.complete)
            break;
        out->allOk = out->allOk && r.ok;
        out->anyGood = out->anyGood || r.ok;
        if (!w.reads.empty()) {
            if (o.json)
                PrintJson(engine, w.reads, pass, r);
            else
                PrintTable(engine, w.reads, pass, r, redraw);
            if (o.stats && !o.json)
                PrintReplyTimeBars(stdout, engine);
        }
        // The call stands on the left of && deliberately. The other way round, one earlier failure
        // would short-circuit it, and later completions would not be printed.
        out->allOk = ReportCompletions(engine, w.writeRequests, w.onceRequests, o.json) && out->allOk;
        // Leaves before the sleep, so the last pass of a limited run is not followed by a useless
        // wait.
        if (passes != 0 && pass == passes)
            break;
        SleepInterruptible(o.pollMs);
    }
}

// Writes and one-shot reads still waiting get their turn before the exit;
// what the driver still holds then (the device gone) is said, never lost silently.
void SettleRequests(PollEngine &engine, const Options &o, const Work &w, Outcome *out)
{
    if (!gStop && engine.pending() > 0) {
        // The longest time one request may need, in milliseconds: each attempt costs the reply
        // timeout plus 50. With 2 retries and a timeout of 1 s that is 3 * 1050 = 3150; two
        // pending requests then get 3150 * 3 + 1000 = 10450 ms, one request's time and a second to
        // spare.
        const long perRequest = static_cast<long>((o.engine.retries + 1) * (o.engine.timeoutS * 1000 + 50));
        engine.settle(perRequest * (engine.pending() + 1) + 1000);
        out->allOk = ReportCompletions(engine, w.writeRequests, w.onceRequests, o.json) && out->allOk;
        out->allOk = out->allOk && engine.pending() == 0;
    }
    // Checked after a signal as well, when the settling above was skipped, so requests abandoned
    // by the user are also counted and make the outcome a failure.
    if (engine.pending() > 0) {
        fprintf(stderr, "ln-poll: %d write(s) or one-shot read(s) still queued at exit%s\n", engine.pending(),
                engine.deviceGone() ? " (the device is gone)" : "");
        out->allOk = false;
    }
}

// Every frame as it ends: the trace, the table at the first give-up, and the
// writes and one-shot reads reported as soon as their callback came, not
// after the poll pass that carried them.
void OnExchange(PollEngine &engine, const Options &o, const Work &w, const Exchange &e, bool *linkShownUp,
                Outcome *out)
{
    if (o.trace)
        PrintTrace(o.json ? stderr : stdout, e);
    // The first request given up shows at once, with every value marked,
    // not only after the whole pass.
    if (!engine.linkUp() && *linkShownUp && !o.json && !w.reads.empty() && !engine.currentPass().complete)
        PrintTable(engine, w.reads, out->pass, engine.currentPass(), Redraw(o));
    *linkShownUp = engine.linkUp();
    // Cyclic reads are the bulk of the traffic and complete no request, so completions are
    // collected just after the other kinds.
    if (e.kind != RequestKind::Cyclic)
        out->allOk = ReportCompletions(engine, w.writeRequests, w.onceRequests, o.json) && out->allOk;
}

// Relies on the engine already having its device and its onNotice handler, since setOnEnd takes a
// copy of the handler as it is now. The tap is set last, so a capture that fails to open is not
// attached to the engine.
bool StartCapture(PollEngine &engine, const Options &o, LineCapture *capture, std::string *message)
{
    if (!capture->open(o.capturePath, o.captureLimits, engine.config().serial, message))
        return false;
    capture->setOnEnd(engine.onNotice);
    engine.setTap(capture);
    return true;
}

// With --json the statistics go to standard output along with the other JSON; otherwise they join
// the summary line on standard error, so standard output holds the polled values alone.
void PrintSummary(PollEngine &engine, const Options &o)
{
    if (o.stats && o.json) {
        printf("%s\n", StatsJson(engine).c_str());
        fflush(stdout);
    } else if (o.stats) {
        PrintBlockStats(stderr, engine);
    }
    fprintf(stderr, "ln-poll: %s\n", SummaryLine(engine.counters()).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    const int parsed = ParseArguments(argc, argv, &o);
    if (parsed >= 0)
        return parsed;

    LineCapture capture;  // outlives the engine, whose line it sees
    PollEngine engine(o.engine);
    if (o.version)
        return PrintVersion(engine);
    // A scan of a real device leaves before the driver is loaded, as StationScan works without it.
    // A simulated scan goes on, because the simulator has to be started first.
    if (o.scan && !o.simulate) {
        CatchStopSignals();
        return RunStationScan(o, o.engine.serial.device);
    }
    std::string message;
    Work w;
    if (!engine.loadDriver(&message) || !ParseItems(engine, o, &w, &message))
        return Bad(message);

    std::unique_ptr<lnsim::Simulator> sim;
    // The simulator starts after the words are parsed, since it must answer the stations they
    // name, and before the capture and the line are opened, since its terminal becomes the
    // engine's device.
    if (o.simulate) {
        sim = StartSimulator(o, w, &message);
        if (!sim)
            return Bad(message);
        engine.setDevice(sim->devicePath());
        fprintf(stderr, "ln-poll: polling the simulated controller on %s\n", sim->devicePath().c_str());
    }
    if (o.scan) {
        CatchStopSignals();
        return RunStationScan(o, sim->devicePath());
    }
    engine.onNotice = [](const std::string &text) { fprintf(stderr, "ln-poll: %s\n", text.c_str()); };
    if (!o.capturePath.empty() && !StartCapture(engine, o, &capture, &message))
        return Bad(message);
    // Before the line opens: connecting and the echo probe end at a signal too.
    gEngine = &engine;
    CatchStopSignals();
    if (engine.openLine(&message) != OpenError::None) {
        // Cleared before the return, so that a late signal does not reach an engine about to be
        // destroyed. If a signal caused the failure, the exit is a quiet 1 and not an error
        // message with 2.
        gEngine = nullptr;
        return gStop ? 1 : Bad(message);
    }
    engine.setVariables(w.reads);
    Outcome outcome;
    bool linkShownUp = true;
    // Set before the requests are queued. The function holds references to locals of main, so it
    // sees the request lists as they are filled later, and it must be removed again before those
    // locals go away.
    engine.onExchange = [&](const Exchange &e) { OnExchange(engine, o, w, e, &linkShownUp, &outcome); };
    if (!QueueRequests(engine, &w, &message))
        return Bad(message);

    const long passes = o.once ? 1 : o.count;
    PollPasses(engine, o, w, passes, &outcome);
    SettleRequests(engine, o, w, &outcome);
    gEngine = nullptr;
    engine.onExchange = nullptr;
    PrintSummary(engine, o);
    // A limited run, by -1 or --count, succeeds if everything did. A run until interrupted is
    // judged more mildly, since give-ups are to be expected over hours: one good pass is enough,
    // and without polled variables the status is 0.
    if (passes != 0)
        return outcome.allOk ? 0 : 1;
    return outcome.anyGood || w.reads.empty() ? 0 : 1;
}
