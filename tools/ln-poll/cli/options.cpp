#include "options.h"

#include "capture_path.h"
#include "line_options.h"
#include "ln-poll_help.h"
#include "modbus_rtu.h"
#include "modbus_tcp_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>

#include <unistd.h>

namespace lnpoll {

namespace {

using lnserial::BadValue;
using lnserial::Option;

// A whole number from low to high, times `scale`, into *out.
template <typename T>
Option Number(const char *name, T *out, int64_t low, int64_t high, const std::string &what, const std::string &hint,
              int64_t scale = 1)
{
    return lnserial::WholeOption(name, low, high, what, hint, [=](int64_t n) { *out = static_cast<T>(n * scale); });
}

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
    using lnmodbus::kFirstStation;
    using lnmodbus::kLastStation;
    const std::string range = std::to_string(kFirstStation) + ".." + std::to_string(kLastStation);
    const size_t dash = v.find('-');
    int64_t from = 0, to = 0;
    if (dash != std::string::npos && dash > 0) {
        if (!lnserial::ParseWhole(v.substr(0, dash), kFirstStation, kLastStation, &from)
            || !lnserial::ParseWhole(v.substr(dash + 1), from, kLastStation, &to))
            return BadValue("station range", v, " (FROM-TO, " + range + ")");
        o->stationRange = true;
    } else if (!lnserial::ParseWhole(v, kFirstStation, kLastStation, &from)) {
        return BadValue("station", v, " (" + range + ")");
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

std::string ParseRs485Delays(const std::string &v, LineSettings *serial)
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
    if (!lnserial::ParseReal(v, &s) || !(s > 0) || s > 60)
        return BadValue("reply timeout", v, " (seconds, above 0, at most 60)");
    *seconds = s;
    return std::string();
}

// --serve [ADDRESS:]PORT; the warning for an address off loopback waits
// until the server starts, so that a refused command line says nothing else.
std::string ParseServeOption(const std::string &v, Options *o)
{
    lngateway::ServerConfig config;
    std::string message;
    if (!lngateway::ParseServe(v, &config, &message, &o->serveWarning))
        return message;
    o->serveAddress = config.address;
    o->servePort = config.port;
    return std::string();
}

// --serve-timeout SECONDS: the answer deadline.
std::string ParseServeTimeout(const std::string &v, Options *o)
{
    double s = 0;
    if (!lnserial::ParseReal(v, &s) || !(s >= 0.1) || s > 600)
        return BadValue("answer deadline", v, " (seconds, 0.1 to 600)");
    o->serveLimits.answerNs = static_cast<int64_t>(s * 1e9);
    return std::string();
}

// --serve-unit UNIT=STATION, repeatable.
std::string ParseServeUnit(const std::string &v, Options *o)
{
    std::string message;
    lngateway::ParseServeUnit(v, &o->serveLimits, &message);
    return message;
}

// A --serve-* option: noted, so that one without --serve is refused.
Option ServeOption(Option option, Options *o)
{
    const std::string name = option.names.front();
    auto apply = option.apply;
    option.apply = [o, name, apply](const std::string &v) {
        if (o->serveOption.empty())
            o->serveOption = name;
        return apply(v);
    };
    return option;
}

// --http [ADDRESS:]PORT, read as --serve's address is.
std::string ParseHttpOption(const std::string &v, Options *o)
{
    lngateway::ServerConfig config;
    std::string message;
    if (!lngateway::ParseServe(v, &config, &message, &o->httpWarning)) {
        const size_t colon = message.find(':');
        return "--http" + (colon == std::string::npos ? ": " + message : message.substr(colon));
    }
    if (!o->httpWarning.empty())
        o->httpWarning = "--http on " + config.address + ": anyone who reaches it can see the line";
    o->httpAddress = config.address;
    o->httpPort = config.port;
    return std::string();
}

// --scan-from "9600 8O1": a rate and a character format.
std::string ParseScanStart(const std::string &v, Options *o)
{
    const size_t space = v.find(' ');
    const size_t formatAt = space == std::string::npos ? space : v.find_first_not_of(' ', space);
    lnserial::LineFormat f;
    const std::string hint = " (a rate and a format such as \"9600 8O1\")";
    if (formatAt == std::string::npos || !lnserial::ParseCharacterFormat(v.substr(formatAt), &f)
        || !lnserial::ParseBaud(v.substr(0, space), &f.baud).empty())
        return BadValue("scan start", v, hint);
    o->scanStart = v;
    o->scanStartFormat = f;
    o->scan = o->scanSettings = true;
    return std::string();
}

// --scan-formats 8E1,8N1,8O1,8N2,8E2,8O2: the formats tried at each rate.
std::string ParseScanFormats(const std::string &v, Options *o)
{
    std::vector<lnserial::LineFormat> formats;
    size_t at = 0;
    for (;;) {
        const size_t comma = v.find(',', at);
        const std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        lnserial::LineFormat f;
        if (!lnserial::ParseCharacterFormat(one, &f))
            return BadValue("scan format", one, " (a list such as 8E1,8N1,8O1,8N2,8E2,8O2)");
        if (std::none_of(formats.begin(), formats.end(), [&f](const lnserial::LineFormat &g) {
                return g.dataBits == f.dataBits && g.parity == f.parity && g.stopBits == f.stopBits;
            }))
            formats.push_back(f);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    o->scanFormats = formats;
    o->scan = o->scanSettings = true;
    return std::string();
}

std::vector<Option> OptionTable(Options *o)
{
    EngineConfig &e = o->engine;
    LineSettings &line = e.serial;
    auto value = [](const char *name, std::function<std::string(const std::string &)> apply) {
        return Option{ { name }, true, apply };
    };
    // Marks the option as one that sets a serial line, which needs a device.
    auto lineOption = [o](Option option) {
        const std::string name = option.names.front();
        auto apply = option.apply;
        option.apply = [o, name, apply](const std::string &v) {
            if (o->lineSetting.empty())
                o->lineSetting = name;
            return apply(v);
        };
        return option;
    };
    // Marks the option given.
    auto noting = [](Option option, bool *given) {
        auto apply = option.apply;
        option.apply = [given, apply](const std::string &v) {
            *given = true;
            return apply(v);
        };
        return option;
    };
    // The option table is laid out by hand, one option a line.
    // clang-format off
    return {
        { { "-h", "--help" }, false, [o](const std::string &) { o->help = true; return std::string(); }, true },
        Flag({ "-1" }, &o->once),
        Flag({ "--trace" }, &o->trace),
        Flag({ "--json" }, &o->json),
        Flag({ "--csv" }, &o->csv),
        Flag({ "--stats" }, &o->stats),
        Flag({ "--scan" }, &o->scan),
        { { "--scan-settings" }, false, [o](const std::string &) {
             o->scan = o->scanSettings = true;
             return std::string();
         } },
        { { "--scan-all" }, false, [o](const std::string &) {
             o->scan = o->scanSettings = o->scanAll = true;
             return std::string();
         } },
        Flag({ "--multi" }, &e.multi),
        Flag({ "--simulate" }, &o->simulate),
        { { "--version" }, false, [o](const std::string &) { o->version = true; return std::string(); }, true },
        lineOption(Flag({ "--rs485" }, &line.rs485)),
        lineOption(Flag({ "--rts" }, &line.rts)),
        value("--word-order", [o](const std::string &v) {
            return ParseWordOrder(v, &o->wordOrder) ? std::string()
                                                     : BadValue("word order", v, " (low-first or high-first)");
        }),
        value("-a", [o](const std::string &v) { return ParseStation(v, o); }),
        lineOption(value("-b", [&line](const std::string &v) { return lnserial::ParseBaud(v, &line.format.baud); })),
        lineOption(value("-d", [&line](const std::string &v) {
            return lnserial::ParseDataBits(v, &line.format.dataBits);
        })),
        lineOption(value("-P", [&line](const std::string &v) {
            return lnserial::ParseParity(v, &line.format.parity);
        })),
        lineOption(value("-s", [&line](const std::string &v) {
            return lnserial::ParseStopBits(v, &line.format.stopBits);
        })),
        value("-o", [&e](const std::string &v) { return ParseReplyTimeout(v, &e.timeoutS); }),
        noting(Number("-l", &o->pollMs, 0, 3600000, "poll interval", " (milliseconds)"), &o->intervalGiven),
        Number("--count", &o->count, 1, 1000000000, "pass count", ""),
        Number("--max-age", &e.maxAgeMs, 1, 86400000, "maximum age", " (milliseconds, 1..86400000)"),
        Number("--retries", &e.retries, 0, 100, "retry count", " (0..100)"),
        Number("--block", &e.block, 1, lnmodbus::kMaxReadRegisters, "block length",
               " (1.." + std::to_string(lnmodbus::kMaxReadRegisters) + ")"),
        value("--once", [o](const std::string &v) { o->onceItems.push_back(v); return std::string(); }),
        value("--lib", [&e](const std::string &v) { e.library = v; return std::string(); }),
        Number("--gap", &line.byteTimeoutUs, 0, 1000000, "gap", " (microseconds)"),
        Number("--byte-timeout", &line.byteTimeoutUs, 0, 60000, "byte timeout", " (milliseconds)", 1000),
        value("--scan-from", [o](const std::string &v) { return ParseScanStart(v, o); }),
        Number("--scan-timeout", &o->scanTimeoutMs, 1, 60000, "scan timeout", " (milliseconds, 1..60000)"),
        Number("--scan-tries", &o->scanTries, 1, 10, "scan tries", " (1..10)"),
        value("--scan-formats", [o](const std::string &v) { return ParseScanFormats(v, o); }),
        lineOption(Number("--connect-timeout", &line.connectTimeoutMs, 1, 600000, "connect timeout",
                          " (milliseconds, 1..600000)")),
        Number("--late-guard", &e.lateGuardMs, 0, 60000, "late guard", " (milliseconds)"),
        value("--echo", [o](const std::string &v) {
            o->echoGiven = true;
            return ParseEcho(v, &o->engine.echo);
        }),
        lineOption(value("--rs485-delays", [&line](const std::string &v) { return ParseRs485Delays(v, &line); })),
        Number("--turnaround", &e.turnaroundMs, 0, 60000, "turnaround", " (milliseconds)"),
        value("--capture", [o](const std::string &v) {
            if (v.empty())
                return lncapture::CapturePathProblem(v, {}, {});
            o->capturePath = v;
            return std::string();
        }),
        value("--capture-size", [o](const std::string &v) {
            return lncapture::ParseSize(v, &o->captureLimits.fileBytes)
                       ? std::string()
                       : BadValue("capture size", v, " (megabytes, or kilobytes with k; 0 for no limit)");
        }),
        Number("--capture-files", &o->captureLimits.files, 1, 1000, "capture file count", " (1..1000)"),
        value("--serve", [o](const std::string &v) { return ParseServeOption(v, o); }),
        ServeOption(value("--serve-unit", [o](const std::string &v) { return ParseServeUnit(v, o); }), o),
        ServeOption(value("--serve-timeout", [o](const std::string &v) { return ParseServeTimeout(v, o); }), o),
        ServeOption(Number("--serve-clients", &o->serveLimits.maxClients, 1, 4096, "client bound", " (1..4096)"), o),
        ServeOption(Number("--serve-idle", &o->serveLimits.idleNs, 1, 86400, "idle bound", " (seconds, 1..86400)",
                           1000000000),
                    o),
        ServeOption(Number("--serve-waiting", &o->serveLimits.maxWaiting, 0, 4096, "shared waiting bound",
                           " (0..4096)"),
                    o),
        ServeOption(Number("--serve-per-client", &o->serveLimits.maxWaitingPerClient, 1, 4096,
                           "waiting bound per client", " (1..4096)"),
                    o),
        value("--http", [o](const std::string &v) { return ParseHttpOption(v, o); }),
        Flag({ "--http-writes" }, &o->httpWrites),
    };
    // clang-format on
}

// A device named without its directory, such as ttyUSB0: no area starts
// that way, and a serial device's name starts with "tty" or stands in /dev.
bool LooksLikeDeviceName(const std::string &word)
{
    size_t letters = 0;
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
        // A variable has an address; a word without a digit that names a
        // file here is a device (a link ln-line made) given without a path.
        if (std::none_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })
            && access(word.c_str(), F_OK) == 0)
            return "'" + word + "' is a file here, not a variable; for it as the device give ./" + word;
        o->items.push_back(word);
        return std::string();
    }
    if (!o->device.empty())
        return "more than one device given: " + o->device + " and " + word;
    o->device = word;
    return std::string();
}

// A capture over the line would send its pcapng bytes out as frames; over
// the driver library it would overwrite what ln-poll loads.
std::string CaptureProblem(const Options &o)
{
    std::vector<std::string> line;
    if (!o.device.empty() && !IsTcpDevice(o.device))
        line.push_back(o.device);
    const std::vector<lncapture::NamedPath> own = {
        o.engine.library.empty() ? lncapture::NamedPath{ "driver library", DriverLibrary::DefaultPath() }
                                 : lncapture::NamedPath{ "--lib", o.engine.library },
    };
    return lncapture::CapturePathProblem(o.capturePath, own, line);
}

// What the options ask for together.
std::string CheckTogether(Options *o)
{
    if (o->simulate && !o->device.empty())
        return "--simulate polls the simulated controller; leave out the device " + o->device;
    // A forgotten device would otherwise poll the simulated controller at
    // settings meant for a real line.
    if (o->device.empty() && !o->simulate && !o->lineSetting.empty())
        return o->lineSetting + " sets a serial line, but no device was given: add one such as /dev/ttyUSB0, "
                                "or --simulate";
    if (o->device.empty())
        o->simulate = true;
    // Unless asked, no echo probe where none is met: the simulated line is
    // a pty of ln-poll's own that never echoes, and a device server rarely
    // does, while its probe costs a whole reply timeout before the first read.
    if (!o->echoGiven && (o->simulate || IsTcpDevice(o->device)))
        o->engine.echo = EchoMode::Off;
    o->engine.serial.device = o->device;
    o->engine.intervalMs = o->pollMs;
    if (o->stationRange && !o->scan)
        return "a station range (-a FROM-TO) is for --scan; poll one station, or several with --multi";
    if (o->once && o->count)
        return "-1 and --count " + std::to_string(o->count) + " both set the number of poll passes; give one of them";
    if (o->scan && !o->capturePath.empty())
        return "--capture records polling; --scan writes no capture";
    if (!o->capturePath.empty()) {
        const std::string problem = CaptureProblem(*o);
        if (!problem.empty())
            return problem;
    }
    if (o->scan && !o->items.empty())
        return "--scan finds controllers; leave out the variables (" + o->items.front() + ")";
    if (o->scan && !o->onceItems.empty())
        return "--scan finds controllers; leave out the one-shot reads (--once " + o->onceItems.front() + ")";
    if (o->scan && (o->once || o->count || o->intervalGiven))
        return std::string("--scan tries each station once and polls nothing; leave out ")
            + (o->once ? "-1" : o->count ? "--count" : "-l");
    if (!o->scanStart.empty()) {
        if (IsTcpDevice(o->device))
            return "--scan-from " + o->scanStart + ": a TCP device has no line settings to try; leave it out";
        const std::vector<LineSettings> all = CommonSettings(o->engine.serial, o->scanFormats);
        if (std::none_of(all.begin(), all.end(),
                         [o](const LineSettings &s) { return s.format == o->scanStartFormat; }))
            return "--scan-from " + o->scanStart + ": not among the settings --scan-settings tries (see --help"
                 + std::string(o->scanFormats.size() == CommonFormats().size() ? "" : " and --scan-formats") + ")";
    }
    if (o->csv && o->json)
        return "--csv and --json both shape standard output; give one of them";
    if (o->scan && o->csv)
        return "--scan prints what it finds, one line each; leave out --csv";
    if (o->scan && (o->trace || o->stats))
        return std::string("--scan prints what it finds, not the frames or poll figures; leave out ")
            + (o->trace ? "--trace" : "--stats");
    if (o->scan && o->servePort >= 0)
        return "--scan finds controllers; --serve serves a polled one: leave out --serve";
    if (!o->serveOption.empty() && o->servePort < 0)
        return o->serveOption + " sets the Modbus TCP server, but --serve was not given";
    if (o->scan && o->httpPort >= 0)
        return "--scan finds controllers; --http shows a polled line: leave out --http";
    if (o->httpWrites && o->httpPort < 0)
        return "--http-writes lets the page of --http write; add --http [ADDRESS:]PORT";
    if (o->httpPort >= 0 && o->items.empty() && o->servePort < 0)
        return "--http shows the variables polled; give some, such as V100:4 M0:16";
    // A server alone reads what its clients ask for through the one-shot list.
    if (!o->version && !o->scan && o->items.empty() && o->onceItems.empty() && o->servePort < 0)
        return "nothing to poll: give variables such as V100:4 M0:16 (see --help)";
    return std::string();
}

} // namespace

int Bad(const std::string &message)
{
    fprintf(stderr, "ln-poll: %s\n", message.c_str());
    return lnserial::kBadUsage;
}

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

} // namespace lnpoll
