/*
 * Runs a scan for stations on a serial line or a TCP device and reports it. RunStationScan turns
 * the options into a ScanPlan, hooks callbacks into a StationScan, prints the plan, then runs the
 * scan until it ends or the stop flag cuts it short. Finds and hints go to standard output as they
 * come, while the plan, the progress line and the summary go to standard error, so a reader of
 * standard output can take it line by line. The summary is built afterwards from scan.summary()
 * and the same plan, so the plan must stay unchanged between the run and the report.
 */
#include "scan_runner.h"

#include "poll_output.h"
#include "stop_signals.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace lnpoll {

namespace {

// "4 min 05 s", "12 s", "5.1 s": to the nearest, a tenth below 10 s.
std::string Duration(int64_t us)
{
    // Adding half a second before the division rounds to the nearest: 59600000 us becomes 60 and
    // prints as "1 min 00 s", not "60 s". The tenths end at 9950000 us because "%.1f" would round
    // anything from there up to "10.0 s"; such a time prints as "10 s".
    const long seconds = static_cast<long>((us + 500000) / 1000000);
    char text[32];
    if (seconds >= 60)
        snprintf(text, sizeof text, "%ld min %02ld s", seconds / 60, seconds % 60);
    else if (us < 9950000)
        snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
    else
        snprintf(text, sizeof text, "%ld s", seconds);
    return text;
}

std::string Stations(const ScanPass &p)
{
    // A pass whose two ends are equal is named as one station, so a scan with -a 5-5 says "station
    // 5".
    return p.from == p.to ? "station " + std::to_string(p.from)
                          : "stations " + std::to_string(p.from) + ".." + std::to_string(p.to);
}

// "19200 8E1 8N1 8O1 8N2, 9600 8E1": a rate said once for its formats in a row.
std::string SettingsList(const std::vector<LineSettings> &settings)
{
    std::string out;
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string name = SettingsName(settings[i]);
        // The part taken from the space on keeps that space, so "19200 8N1" after "19200 8E1" adds
        // " 8N1". Just the neighbour before is compared: a rate that comes back after another one
        // is written out again.
        if (i > 0 && settings[i].format.baud == settings[i - 1].format.baud)
            out += name.substr(name.find(' '));
        else
            out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// The settings of a list, or "all 32 settings" when it is the plan's.
std::string SettingsOrAll(const std::vector<LineSettings> &settings, const ScanPlan &plan)
{
    // Sizes alone are compared, which is enough as long as the list holds settings of this plan
    // without repeats. A plan of one setting is named, since "all 1 settings" would tell the user
    // nothing.
    if (plan.settings.size() > 1 && settings.size() == plan.settings.size())
        return "all " + std::to_string(settings.size()) + " settings";
    return SettingsList(settings);
}

// Where the stop came and how to go on from there: the settings cut short
// again from their first station (in the first of two passes the whole
// command, whose first pass is short), or on one settings the rest of the
// range.
void PrintWhereStopped(const ScanSummary &sum, const ScanPlan &plan, bool tcp)
{
    // Both indexes are used unchecked, so call this only for an interrupted scan, whose summary
    // says where it stopped.
    const LineSettings &at = plan.settings[static_cast<size_t>(sum.stoppedSettings)];
    const ScanPass &pass = sum.passes[static_cast<size_t>(sum.stoppedPass)];
    fprintf(stderr, "ln-poll: stopped at %s%sstation %d", tcp ? "" : SettingsName(at).c_str(), tcp ? "" : ", ",
            sum.stoppedStation);
    // The station it stopped at counts as not tried: a pass from 1 stopped at 12 says "stations
    // 1..11 tried there", and the command to go on starts at 12 again.
    if (sum.stoppedStation > pass.from)
        fprintf(stderr, " (stations %d..%d tried there)", pass.from, sum.stoppedStation - 1);
    if (sum.passes.size() > 1 && sum.stoppedPass == 0)
        fprintf(stderr, "\nln-poll: to go on, give the same command again (its first pass takes about %s)\n",
                Duration(PassCostUs(plan, pass)).c_str());
    else if (plan.settings.size() > 1)
        fprintf(stderr, "\nln-poll: to go on from there, give the same command with --scan-from '%s'%s\n",
                SettingsName(at).c_str(),
                sum.passes.size() > 1 ? " (it tries the first stations there again first)" : "");
    else
        fprintf(stderr, "\nln-poll: to go on from there, give the same command with -a %d-%d\n", sum.stoppedStation,
                plan.lastStation);
}

// What to try when nothing answered: what this scan left out.
void PrintWhatNext(const ScanPlan &plan, const Options &o, bool tcp)
{
    // The first suggestion is given in every case, so the list is never empty. It is four times
    // the present timeout but at least 50 ms: 10 ms gives 50, 20 ms gives 80.
    std::vector<std::string> next;
    const long longer = std::max<long>(50, static_cast<long>(plan.turnaroundUs / 1000) * 4);
    next.push_back("a longer --scan-timeout (" + std::to_string(longer) + ", for a controller slow to answer)");
    if (!tcp && !o.scanSettings)
        next.push_back("--scan-settings (every common rate and format)");
    else if (!tcp && o.scanFormats.size() == CommonFormats().size())
        next.push_back("more formats (--scan-formats 8E1,8N1,8O1,8N2,8E2,8O2)");
    // One end short of the full range is enough to suggest it.
    if (plan.firstStation > lnmodbus::kFirstStation || plan.lastStation < lnmodbus::kLastStation)
        next.push_back("the whole range (-a 1-247)");
    if (plan.tries < 2)
        next.push_back("more tries on a noisy line (--scan-tries 3)");
    // Joins the list as a sentence does: three entries become "a, b or c", two "a or b", and one
    // stands by itself.
    std::string text;
    for (size_t i = 0; i < next.size(); ++i)
        text += (i == 0 ? "" : i + 1 == next.size() ? " or " : ", ") + next[i];
    fprintf(stderr, "ln-poll: to try next: %s\n", text.c_str());
}

// On standard error, so standard output keeps one line per find or hint.
void PrintScanSummary(const ScanSummary &sum, const ScanPlan &plan, const Options &o, bool tcp)
{
    fprintf(stderr, "ln-poll: scan %s: %ld tr%s of stations %d..%d, %zu setting%s gone through, in %s\n",
            sum.interrupted ? "interrupted" : "done", sum.tries, sum.tries == 1 ? "y" : "ies", plan.firstStation,
            plan.lastStation, sum.tried.size(), sum.tried.size() == 1 ? "" : "s", Duration(sum.elapsedUs).c_str());
    if (sum.finds.empty()) {
        // Each pass begun, with the settings its stations were gone through at.
        std::string where;
        for (size_t p = 0; p < sum.passTried.size(); ++p) {
            // The first pass is kept even with no settings gone through, so that the message still
            // names its stations; a later pass without any is left out.
            if (sum.passTried[p].empty() && p > 0)
                continue;
            where += (where.empty() ? "on " : "; on ") + Stations(sum.passes[p]);
            if (!tcp && !sum.passTried[p].empty())
                where += " at " + SettingsOrAll(sum.passTried[p], plan);
        }
        if (sum.passes.size() == 1 && !tcp && sum.tried.empty())
            where = "on " + Stations(sum.passes[0]);
        fprintf(stderr, "ln-poll: no controller answered %s\n", where.c_str());
        // After an interruption PrintWhereStopped says how to go on instead, as a scan cut short
        // has not shown that its own settings fail.
        if (!sum.interrupted)
            PrintWhatNext(plan, o, tcp);
    } else {
        std::string answered;
        for (const ScanFind &f : sum.finds)
            answered += (answered.empty() ? "" : ", ") + std::to_string(f.station)
                + (tcp ? std::string() : " at " + SettingsName(f.settings));
        fprintf(stderr, "ln-poll: answered: station%s %s\n", sum.finds.size() == 1 ? "" : "s", answered.c_str());
        // Fewer settings tried than planned, without an interruption, means that the scan ended
        // early because of a find.
        if (!sum.interrupted && !plan.allSettings && sum.tried.size() < plan.settings.size())
            fprintf(stderr, "ln-poll: stopped after the settings that answered (--scan-all tries the rest)\n");
    }
    if (sum.interrupted)
        PrintWhereStopped(sum, plan, tcp);
    if (!sum.hints.empty()) {
        // Hints in a row at the same rate and format are named once; the format compared includes
        // the rate, so 9600 8E1 and 19200 8E1 stay apart.
        std::vector<LineSettings> where;
        for (const ScanHint &h : sum.hints)
            if (where.empty() || where.back().format != h.settings.format)
                where.push_back(h.settings);
        fprintf(stderr, "ln-poll: hints: bytes that made no good reply at %s\n", SettingsList(where).c_str());
        // An answer that begins after the turnaround meets the next request
        // on a half-duplex line: as garbled as a wrong format.
        fprintf(stderr, "ln-poll: a controller slower to answer than --scan-timeout (%ld ms) leaves such bytes too: "
                        "try a longer --scan-timeout at those settings\n",
                static_cast<long>(plan.turnaroundUs / 1000));
    }
}

// Before the first try: the passes and how long each will take at most.
void PrintPlan(const ScanPlan &plan, bool tcp)
{
    // The code below knows one pass or two: anything but one reads passes[1].
    const std::vector<ScanPass> passes = ScanPasses(plan);
    const std::string at = tcp ? std::string()
                         : plan.settings.size() == 1
                             ? " at " + SettingsName(plan.settings.front())
                             : " at each of " + std::to_string(plan.settings.size()) + " settings";
    if (passes.size() == 1) {
        fprintf(stderr, "ln-poll: scanning %s%s (about %s)\n", Stations(passes[0]).c_str(), at.c_str(),
                Duration(PassCostUs(plan, passes[0])).c_str());
        return;
    }
    fprintf(stderr,
            "ln-poll: scanning the likeliest %s%s first (about %s), then %s settings by settings "
            "(about %s more)\n",
            Stations(passes[0]).c_str(), at.c_str(), Duration(PassCostUs(plan, passes[0])).c_str(),
            Stations(passes[1]).c_str(), Duration(PassCostUs(plan, passes[1])).c_str());
}

} // namespace

// Returns 0 if a station answered, even when the scan was then interrupted; kScanInterrupted if it
// was stopped with no find; 1 if it ended with none; and what Bad returns if the scan failed.
int RunStationScan(const Options &o, const std::string &device)
{
    ScanPlan plan;
    LineSettings base = o.engine.serial;
    base.device = device;
    const bool tcp = IsTcpDevice(device);
    plan.settings = o.scanSettings && !tcp ? CommonSettings(base, o.scanFormats) : std::vector<LineSettings>{ base };
    // Drops settings from the front until the wanted one leads: A, B, C started from B leaves B,
    // C. The size check keeps at least one, which front() and the later use of the plan rely on.
    if (!o.scanStart.empty()) {
        // The options checked that it is among them.
        while (plan.settings.size() > 1 && plan.settings.front().format != o.scanStartFormat)
            plan.settings.erase(plan.settings.begin());
    }
    if (o.scanSettings && tcp)
        fprintf(stderr, "ln-poll: a TCP device has no line settings to try; scanning stations only\n");
    plan.firstStation = o.scanFrom;
    plan.lastStation = o.scanTo;
    // The option is in milliseconds and the plan in microseconds; the messages divide by 1000
    // again.
    plan.turnaroundUs = o.scanTimeoutMs * 1000;
    plan.allSettings = o.scanAll;
    plan.tries = static_cast<int>(o.scanTries);
    // Auto has the scan find out whether the line echoes, On tells it so beforehand, and any other
    // mode leaves both flags false.
    plan.findEcho = o.engine.echo == EchoMode::Auto;
    plan.echo = o.engine.echo == EchoMode::On;
    StationScan scan;
    // The progress line is drawn over itself with a carriage return and an erase to the end of the
    // line, which would only clutter a log file, so it needs a terminal. Whatever else prints
    // during the scan must clear it first, or its text would follow on the same row.
    const bool progress = isatty(STDERR_FILENO) != 0;
    auto clearProgress = [progress]() {
        if (progress)
            fprintf(stderr, "\r\033[K");
    };
    if (progress) {
        // p.tried counts the tries already made, so the one under way is shown one higher: the
        // first reads "try 1".
        scan.onTry = [](const ScanProgress &p) {
            fprintf(stderr, "\rln-poll: scanning %s, station %d (try %ld of %ld, %s left) ...\033[K",
                    SettingsName(*p.settings).c_str(), p.station, p.tried + 1, p.total,
                    Duration(p.leftUs).c_str());
            fflush(stderr);
        };
    }
    // Captures locals by reference, which holds because they outlive scan.run below.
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
        // Standard output into a pipe is fully buffered, so without the flush a reader would see
        // the finds only at the end of a long scan.
        fflush(stdout);
    };
    scan.onHint = [&](const ScanHint &h) {
        clearProgress();
        // The same stations twice: "3,7" goes inside the JSON array, "3, 7" into the text.
        std::string retried, list;
        for (int station : h.retried) {
            retried += (retried.empty() ? "" : ",") + std::to_string(station);
            list += (list.empty() ? "" : ", ") + std::to_string(station);
        }
        if (o.json)
            printf("{\"hint\":{\"baud\":%d,\"format\":%s,\"replies\":%d,\"retried\":[%s]}}\n", h.settings.format.baud,
                   JsonString(SettingsName(h.settings).substr(SettingsName(h.settings).find(' ') + 1)).c_str(),
                   h.replies, retried.c_str());
        else
            printf("hint: %d repl%s with a bad CRC or garbled at %s (a wrong format, or noise)%s%s\n", h.replies,
                   h.replies == 1 ? "y" : "ies", SettingsName(h.settings).c_str(),
                   list.empty()            ? ""
                   : h.retried.size() == 1 ? "; tried once more: station "
                                           : "; tried once more: stations ",
                   list.c_str());
        fflush(stdout);
    };
    // The tries follow one another at once, so every wait's wake-up that
    // comes late adds to the scan: the kernel's default slack of 50 us on
    // each, over the 1976 tries before 9600 8N2, is 0.1 s.
    prctl(PR_SET_TIMERSLACK, 1UL);
    PrintPlan(plan, tcp);
    std::string message;
    // Blocks until the scan ends, with the callbacks above called on the way; a negative result is
    // a failure explained in message, and then no summary is printed.
    const int finds = scan.run(plan, StopFlag(), &message);
    clearProgress();
    if (finds < 0)
        return Bad(message);
    PrintScanSummary(scan.summary(), plan, o, tcp);
    if (finds > 0)
        return 0;
    return scan.summary().interrupted ? kScanInterrupted : 1;
}

} // namespace lnpoll
