#include "station_scan.h"

#include "area_map.h"

#include <algorithm>

namespace lnpoll {

namespace {

// The commonest first, each rate in this order.
const char *const kFormats[] = { "8E1", "8N1", "8O1", "8N2" };
// By how likely a controller is set there and how cheap a try is: most
// lines run at 19200 or 9600; then the faster rates, each try shorter;
// the slow ones last, a try at 1200 costing five at 19200. A controller's
// port runs at 115200 at most: the faster rows of the rate table are for
// adapters that link other equipment.
const int kRates[] = { 19200, 9600, 38400, 57600, 115200, 4800, 2400, 1200 };

const int kProbeFunction = lnmodbus::kReadHoldingRegisters;
// The station a listen waits for when no station was asked: no answer names
// the broadcast station.
const int kNoneTried = lnmodbus::kBroadcastStation;
const int kHeaderBytes = 2;  // station, function: enough to tell an exception's length
// Over TCP a device server's own line and the network come on top.
const int64_t kTcpExtraUs = 50000;
const int64_t kNsPerUs = 1000;
// Closing the device and opening it at the next settings (lock, attributes,
// the input flushed): about 0.3 ms on a USB adapter or a pseudo-terminal,
// counted high.
const int64_t kReopenUs = 2000;

QByteArray ProbeFrame(int station)
{
    const int address = AreaById(AREA_V).wireBase;  // the probe reads V0
    const char request[] = { static_cast<char>(station), kProbeFunction, static_cast<char>(address >> 8),
                             static_cast<char>(address & 0xFF), 0, 1 };
    return lnserial::WithCrc(QByteArray(request, sizeof request));
}

LineSettings WithFormat(const LineSettings &base, int rate, const lnserial::LineFormat &f)
{
    LineSettings s = base;
    s.format.baud = rate;
    s.format.dataBits = f.dataBits;
    s.format.parity = f.parity;
    s.format.stopBits = f.stopBits;
    return s;
}

int64_t FirstByteUs(const ScanPlan &plan, const RtuLine &line)
{
    if (!line.wire())
        return plan.turnaroundUs + kTcpExtraUs;
    return line.timing().silenceNs / kNsPerUs + plan.turnaroundUs;
}

} // namespace

std::vector<lnserial::LineFormat> CommonFormats()
{
    std::vector<lnserial::LineFormat> out;
    for (const char *name : kFormats) {
        lnserial::LineFormat f;
        lnserial::ParseCharacterFormat(name, &f);
        out.push_back(f);
    }
    return out;
}

std::vector<LineSettings> CommonSettings(const LineSettings &base, const std::vector<lnserial::LineFormat> &formats)
{
    std::vector<LineSettings> out;
    for (int rate : kRates) {
        if (!lnserial::BaudSupported(rate))
            continue;
        for (const lnserial::LineFormat &f : formats)
            out.push_back(WithFormat(base, rate, f));
    }
    return out;
}

std::vector<ScanPass> ScanPasses(const ScanPlan &plan)
{
    ScanPass all;
    all.from = plan.firstStation;
    all.to = plan.lastStation;
    if (plan.settings.size() < 2 || plan.firstStation > plan.likelyLast || plan.lastStation <= plan.likelyLast)
        return { all };
    ScanPass likely = all, rest = all;
    likely.to = plan.likelyLast;
    rest.from = plan.likelyLast + 1;
    return { likely, rest };
}

std::string SettingsName(const LineSettings &s)
{
    return lnserial::Describe(s.format);
}

int64_t TryCostUs(const LineSettings &s, const ScanPlan &plan)
{
    const lnserial::LineFormat f = FormatOf(s);
    const int64_t requestNs = ProbeFrame(1).size() * lnserial::CharacterNs(f);
    return (requestNs + lnserial::FrameSilenceNs(f)) / kNsPerUs + plan.turnaroundUs;
}

int64_t PassSettingsCostUs(const LineSettings &s, const ScanPlan &plan, const ScanPass &pass)
{
    const int stations = std::max(0, pass.to - pass.from + 1);
    return TryCostUs(s, plan) * (stations * std::max(1, plan.tries) + 1) + kReopenUs;
}

int64_t SettingsCostUs(const LineSettings &s, const ScanPlan &plan)
{
    ScanPass all;
    all.from = plan.firstStation;
    all.to = plan.lastStation;
    return PassSettingsCostUs(s, plan, all);
}

int64_t PassCostUs(const ScanPlan &plan, const ScanPass &pass)
{
    int64_t us = 0;
    for (const LineSettings &s : plan.settings)
        us += PassSettingsCostUs(s, plan, pass);
    return us;
}

struct StationScan::Heard
{
    std::vector<bool> found = std::vector<bool>(lnmodbus::kLastStation + 1, false);
    bool garbled = false;   // this try brought bytes that made no good reply
    bool replied = false;   // it ended with a reply: the line owes a silence now
    int finds = 0;          // at these settings
};

// Takes frames off the line until the tried station's answer is in, or until
// nothing has begun within firstByteUs. Each good answer to the probe is a
// find of the station it names, whichever was tried; anything else marks the
// try garbled, and the silence before the next request reads the rest away.
// kNoneTried: every good answer heard within the window counts.
void StationScan::listen(RtuLine &line, const LineSettings &s, int station, int64_t firstByteUs,
                         const ScanPlan &plan, Heard *heard)
{
    const int64_t byteTimeoutUs = line.timing().byteTimeoutNs / kNsPerUs;
    const int64_t endNs = lnserial::MonotonicNs() + firstByteUs * kNsPerUs;
    int64_t waitUs = firstByteUs;
    for (;;) {
        QByteArray frame = line.receive(kHeaderBytes, waitUs);
        if (frame.isEmpty())
            return;
        int length = frame.size() < kHeaderBytes ? -1 : ReplyLengthFromHeader(frame.constData(), frame.size());
        if (length == 0) {
            frame += line.receive(1, byteTimeoutUs);
            length = ReplyLengthFromHeader(frame.constData(), frame.size());
        }
        if (length > frame.size())
            frame += line.receive(length - frame.size(), byteTimeoutUs);
        const int from = static_cast<unsigned char>(frame[0]);
        const int function = frame.size() >= kHeaderBytes ? static_cast<unsigned char>(frame[1]) : 0;
        const bool good = length > 0 && frame.size() == length && lnserial::CrcGood(frame.constData(), static_cast<size_t>(length))
            && (function & lnmodbus::kFunctionMask) == kProbeFunction && from >= plan.firstStation
            && from <= plan.lastStation;
        if (!good) {
            heard->garbled = true;
            return;
        }
        heard->replied = true;
        if (!heard->found[from]) {
            heard->found[from] = true;
            ++heard->finds;
            const ScanFind f{ from, s, lnmodbus::IsException(function) };
            summary_.finds.push_back(f);
            if (onFind)
                onFind(f);
        }
        if (from == station)
            return;
        // A late answer of an earlier station: the tried one may still come.
        waitUs = (endNs - lnserial::MonotonicNs()) / kNsPerUs;
        if (waitUs <= 0)
            return;
    }
}

// The stations of one pass at one settings; false with *message when the
// line could not be had or went away. *finds counts what answered here.
bool StationScan::trySettings(const ScanPlan &plan, const LineSettings &s, const ScanPass &pass, int64_t costUs,
                              int64_t laterUs, ScanProgress *progress, const std::atomic<bool> &stop, int *finds,
                              std::string *message)
{
    RtuLine line;
    line.setStop(&stop);  // a stop ends a wait at once, even a long --scan-timeout
    if (line.open(s, message) != OpenError::None)
        return false;
    const int64_t firstByteUs = FirstByteUs(plan, line);
    // An echoed request reads as a reply with a bad CRC: told apart first.
    // The echo comes back through the adapter, whose latency the
    // controller's turnaround does not cover: one byte timeout more (50 ms
    // by default: once a scan, not at each of 32 settings). Bytes that tell
    // neither (noise, a garbled answer) leave it to the next settings.
    if (plan.findEcho && line.wire() && !echoKnown_) {
        const EchoFinding found =
            line.findEcho(ProbeFrame(plan.firstStation), firstByteUs + line.timing().byteTimeoutNs / kNsPerUs);
        echoKnown_ = found != EchoFinding::Unknown;
        echo_ = found == EchoFinding::Echoes;
        line.quiet(firstByteUs);  // after the echo probe's exchange
    }
    line.setEcho(line.wire() && (plan.findEcho ? echo_ : plan.echo));
    Heard heard;
    ScanHint hint;
    hint.settings = s;
    int station = pass.from;
    for (; station <= pass.to && !stop; ++station) {
        if (onTry) {
            progress->settings = &s;
            progress->station = station;
            progress->leftUs = laterUs + costUs * ((pass.to - station + 1) * std::max(1, plan.tries) + 1);
            onTry(*progress);
        }
        ++progress->tried;
        // A try that brought bytes but no good reply says that something is
        // there (a station answering through noise, or at a format close to
        // ours): it gets one try more, beside the plan's own.
        int triesLeft = std::max(1, plan.tries);
        bool retried = false;
        for (;;) {
            ++summary_.tries;
            // No guard for late answers: one heard in the next try's window
            // still names its station. A window that ran out has kept the
            // silence already; after a reply it is listened out, so that a
            // late answer coming meanwhile is heard too; after bytes that
            // made no reply the rest of them is read away.
            while (heard.replied && !heard.garbled) {
                heard.replied = false;
                listen(line, s, kNoneTried, line.timing().silenceNs / kNsPerUs, plan, &heard);
                if (heard.garbled)
                    ++hint.replies;
            }
            if (heard.garbled)
                line.quiet(firstByteUs);
            heard.garbled = heard.replied = false;
            if (line.send(ProbeFrame(station)))
                listen(line, s, station, firstByteUs, plan, &heard);
            if (heard.garbled)
                ++hint.replies;
            if (line.lost()) {
                *message = s.device + ": the device went away (" + line.lossReason() + ")";
                return false;
            }
            if (stop || heard.found[station])
                break;
            if (heard.garbled && !retried) {
                retried = true;
                hint.retried.push_back(station);
                continue;
            }
            if (--triesLeft <= 0)
                break;
        }
        if (stop)
            break;  // this station's wait may have been cut short: not counted as tried
    }
    if (station > pass.to) {
        // The last station's answer may be late too. Another station's late
        // answer is heard in the next try's window; one that begins later
        // still meets the request after it on a half-duplex line, garbled.
        // So the last one gets as long as one try more (at 19200 8E1 14.6
        // ms, at 1200 8N2 113 ms), the time of a try being most of a scan.
        if (!stop) {
            heard.garbled = false;
            listen(line, s, kNoneTried, line.wire() ? costUs : firstByteUs, plan, &heard);
            if (heard.garbled)
                ++hint.replies;
        }
        summary_.passTried.back().push_back(s);
    } else {
        summary_.stoppedStation = station;
    }
    if (hint.replies > 0) {
        summary_.hints.push_back(hint);
        if (onHint)
            onHint(hint);
    }
    *finds = heard.finds;
    return true;
}

int StationScan::run(const ScanPlan &plan, const std::atomic<bool> &stop, std::string *message)
{
    summary_ = ScanSummary();
    summary_.passes = ScanPasses(plan);
    echoKnown_ = echo_ = false;
    const int64_t startNs = lnserial::MonotonicNs();
    // The plan as (pass, settings) in the order tried, each with its cost.
    struct Step
    {
        size_t pass, at;
        int64_t tryUs, costUs;
    };
    std::vector<Step> steps;
    long total = 0;
    for (size_t p = 0; p < summary_.passes.size(); ++p) {
        const ScanPass &pass = summary_.passes[p];
        for (size_t at = 0; at < plan.settings.size(); ++at) {
            const LineSettings &s = plan.settings[at];
            steps.push_back(Step{ p, at, TryCostUs(s, plan), PassSettingsCostUs(s, plan, pass) });
            total += std::max(0, pass.to - pass.from + 1);
        }
    }
    ScanProgress progress;
    progress.total = total;
    // Once something answered at some settings (and not asked for all), only
    // the rest of the range at those settings is left to try.
    bool found = false;
    size_t foundAt = 0;
    std::vector<int> passesDone(plan.settings.size(), 0);
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step &step = steps[k];
        if (found && step.at != foundAt)
            continue;
        if (summary_.passTried.size() <= step.pass)
            summary_.passTried.resize(step.pass + 1);
        if (stop) {
            summary_.stoppedPass = static_cast<int>(step.pass);
            summary_.stoppedSettings = static_cast<int>(step.at);
            summary_.stoppedStation = summary_.passes[step.pass].from;
            break;
        }
        int64_t laterUs = 0;
        for (size_t j = k + 1; j < steps.size(); ++j)
            laterUs += found && steps[j].at != foundAt ? 0 : steps[j].costUs;
        int finds = 0;
        const LineSettings &s = plan.settings[step.at];
        const size_t before = summary_.passTried[step.pass].size();
        if (!trySettings(plan, s, summary_.passes[step.pass], step.tryUs, laterUs, &progress, stop, &finds, message)) {
            if (!stop)
                return -1;
            summary_.stoppedStation = summary_.passes[step.pass].from;  // a connect or open the stop ended
        }
        if (summary_.stoppedStation > 0) {
            summary_.stoppedPass = static_cast<int>(step.pass);
            summary_.stoppedSettings = static_cast<int>(step.at);
            break;
        }
        if (summary_.passTried[step.pass].size() > before
            && ++passesDone[step.at] == static_cast<int>(summary_.passes.size()))
            summary_.tried.push_back(s);
        if (finds > 0 && !plan.allSettings && !found) {
            found = true;
            foundAt = step.at;
        }
    }
    // A stop that came once the plan was through cut nothing short.
    summary_.interrupted = summary_.stoppedSettings >= 0;
    summary_.elapsedUs = (lnserial::MonotonicNs() - startNs) / kNsPerUs;
    return static_cast<int>(summary_.finds.size());
}

} // namespace lnpoll
