#include "scan_runner.h"

#include "poll_output.h"
#include "stop_signals.h"

#include <cstdio>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace lnpoll {

namespace {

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

// "19200 8E1 8N1 8O1 8N2, 9600 8E1": a rate said once for its formats in a row.
std::string SettingsList(const std::vector<LineSettings> &settings)
{
    std::string out;
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string name = SettingsName(settings[i]);
        if (i > 0 && settings[i].format.baud == settings[i - 1].format.baud)
            out += name.substr(name.find(' '));
        else
            out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// Where the stop came and how to go on from there: the settings cut short
// again from their first station, or on one settings the rest of the range.
void PrintWhereStopped(const ScanSummary &sum, const ScanPlan &plan, bool tcp)
{
    const LineSettings &at = plan.settings[static_cast<size_t>(sum.stoppedSettings)];
    fprintf(stderr, "ln-poll: stopped at %s%sstation %d", tcp ? "" : SettingsName(at).c_str(), tcp ? "" : ", ",
            sum.stoppedStation);
    if (sum.stoppedStation > plan.firstStation)
        fprintf(stderr, " (stations %d..%d tried there)", plan.firstStation, sum.stoppedStation - 1);
    if (plan.settings.size() > 1)
        fprintf(stderr, "\nln-poll: to go on from there, give the same command with --scan-from '%s'\n",
                SettingsName(at).c_str());
    else
        fprintf(stderr, "\nln-poll: to go on from there, give the same command with -a %d-%d\n", sum.stoppedStation,
                plan.lastStation);
}

// On standard error, so standard output keeps one line per find or hint.
void PrintScanSummary(const ScanSummary &sum, const ScanPlan &plan, bool tcp)
{
    fprintf(stderr, "ln-poll: scan %s: %ld tr%s of stations %d..%d, %zu setting%s gone through, in %s\n",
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
        if (!sum.interrupted && !plan.allSettings && sum.tried.size() < plan.settings.size())
            fprintf(stderr, "ln-poll: stopped after the settings that answered (--scan-all tries the rest)\n");
    }
    if (sum.interrupted)
        PrintWhereStopped(sum, plan, tcp);
    if (!sum.hints.empty()) {
        std::vector<LineSettings> where;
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

} // namespace

int RunStationScan(const Options &o, const std::string &device)
{
    ScanPlan plan;
    LineSettings base = o.engine.serial;
    base.device = device;
    const bool tcp = IsTcpDevice(device);
    plan.settings = o.scanSettings && !tcp ? CommonSettings(base) : std::vector<LineSettings>{ base };
    if (!o.scanStart.empty()) {
        // The options checked that it is among them.
        while (plan.settings.size() > 1 && plan.settings.front().format != o.scanStartFormat)
            plan.settings.erase(plan.settings.begin());
    }
    if (o.scanSettings && tcp)
        fprintf(stderr, "ln-poll: a TCP device has no line settings to try; scanning stations only\n");
    plan.firstStation = o.scanFrom;
    plan.lastStation = o.scanTo;
    plan.turnaroundUs = o.scanTimeoutMs * 1000;
    plan.allSettings = o.scanAll;
    plan.findEcho = o.engine.echo == EchoMode::Auto;
    plan.echo = o.engine.echo == EchoMode::On;
    StationScan scan;
    const bool progress = isatty(STDERR_FILENO) != 0;
    auto clearProgress = [progress]() {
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
            if (!tcp)
                s += ",\"baud\":" + std::to_string(f.settings.format.baud) + ",\"format\":"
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
            printf("{\"hint\":{\"baud\":%d,\"format\":%s,\"replies\":%d}}\n", h.settings.format.baud,
                   JsonString(SettingsName(h.settings).substr(SettingsName(h.settings).find(' ') + 1)).c_str(),
                   h.replies);
        else
            printf("hint: %d repl%s with a bad CRC or garbled at %s (a wrong format, or noise)\n", h.replies,
                   h.replies == 1 ? "y" : "ies", SettingsName(h.settings).c_str());
        fflush(stdout);
    };
    // The tries follow one another at once, so every wait's wake-up that
    // comes late adds to the scan: the kernel's default slack of 50 us on
    // each, over the 1976 tries before 9600 8N2, is 0.1 s.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::string message;
    const int finds = scan.run(plan, StopFlag(), &message);
    clearProgress();
    if (finds < 0)
        return Bad(message);
    PrintScanSummary(scan.summary(), plan, tcp);
    if (finds > 0)
        return 0;
    return scan.summary().interrupted ? kScanInterrupted : 1;
}

} // namespace lnpoll
