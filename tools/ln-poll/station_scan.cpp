#include "station_scan.h"

#include "area_map.h"

namespace lnpoll {

namespace {

const int kCommonRates[] = { 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 };
struct CharacterFormat
{
    char parity;
    int stopBits;
};
const CharacterFormat kCommonFormats[] = { { 'E', 1 }, { 'O', 1 }, { 'N', 1 }, { 'N', 2 } };

// The probe reads V0; a read of one register gets 7 bytes back.
const int kProbeReplyLength = 7;

QByteArray ProbeFrame(int station)
{
    const int address = AreaById(AREA_V).wireBase;
    const char request[] = { static_cast<char>(station), 0x03, static_cast<char>(address >> 8),
                             static_cast<char>(address & 0xFF), 0, 1 };
    return lnserial::WithCrc(QByteArray(request, sizeof request));
}

} // namespace

std::vector<SerialSettings> CommonSettings(const SerialSettings &base)
{
    std::vector<SerialSettings> out;
    for (int rate : kCommonRates) {
        for (const CharacterFormat &f : kCommonFormats) {
            SerialSettings s = base;
            s.baud = rate;
            s.dataBits = 8;
            s.parity = f.parity;
            s.stopBits = f.stopBits;
            out.push_back(s);
        }
    }
    return out;
}

std::string SettingsName(const SerialSettings &s)
{
    return std::to_string(s.baud) + " " + std::to_string(s.dataBits) + s.parity + std::to_string(s.stopBits);
}

StationScan::Answer StationScan::tryStation(SerialLine &line, int station, int64_t timeoutUs)
{
    const QByteArray request = ProbeFrame(station);
    line.quiet(timeoutUs, timeoutUs);
    if (!line.send(request))
        return Answer::None;
    QByteArray reply;
    ReplyOutcome outcome;
    line.receive(request, kProbeReplyLength, timeoutUs, &reply, &outcome);
    if (outcome.complete && lnserial::CrcGood(reply.constData(), static_cast<size_t>(reply.size())))
        return reply.size() == kExceptionReplyLength ? Answer::Exception : Answer::Good;
    if (!reply.isEmpty() || outcome.dropped > 0 || outcome.foreign > 0)
        return Answer::Garbled;
    return Answer::None;
}

int StationScan::run(const ScanPlan &plan, const std::atomic<bool> &stop, std::string *message)
{
    int finds = 0;
    for (const SerialSettings &s : plan.settings) {
        SerialLine line;
        if (line.open(s, message) != OpenError::None)
            return -1;
        // An echoed request reads as a reply with a bad CRC: told apart first.
        if (plan.findEcho && line.wire())
            line.setEcho(line.probeEcho(ProbeFrame(plan.firstStation), plan.tryTimeoutUs));
        else
            line.setEcho(plan.echo && line.wire());
        ScanHint hint;
        hint.settings = s;
        for (int station = plan.firstStation; station <= plan.lastStation && !stop; ++station) {
            if (onTry)
                onTry(s, station);
            const Answer a = tryStation(line, station, plan.tryTimeoutUs);
            if (a == Answer::Good || a == Answer::Exception) {
                ++finds;
                if (onFind)
                    onFind(ScanFind{ station, s, a == Answer::Exception });
            } else if (a == Answer::Garbled) {
                ++hint.replies;
            }
            if (line.lost()) {
                *message = s.device + ": the device went away (" + line.lossReason() + ")";
                return -1;
            }
        }
        if (hint.replies > 0 && onHint)
            onHint(hint);
        if (stop)
            break;
    }
    return finds;
}

} // namespace lnpoll
