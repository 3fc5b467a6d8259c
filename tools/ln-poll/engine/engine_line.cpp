// The engine's line: opening it, finding out whether it echoes, and what
// follows a loss (the device gone, a hang-up, a reset) until it is back.
#include "poll_engine.h"

#include "modbus_frame.h"
#include "modbus_rtu.h"

namespace lnpoll {

namespace {

// While the device is gone, the cycle looks in this often (and stops, if asked).
const int64_t kGoneWaitMs = 100;
// Probes in a row before polling goes on with the echo unknown.
const int kProbeTries = 3;

// Holding register 0 of the station: every controller answers it, with data
// or an exception, and neither equals the request.
const int kEchoProbeRegister = 0;

QByteArray EchoProbe(int station)
{
    const char request[] = { static_cast<char>(station), lnmodbus::kReadHoldingRegisters,
                             static_cast<char>(kEchoProbeRegister >> 8), static_cast<char>(kEchoProbeRegister & 0xFF),
                             0, 1 };
    return lnserial::WithCrc(QByteArray(request, sizeof request));
}

} // namespace

OpenError PollEngine::openLine(std::string *message)
{
    line_.setClock(config_.clock);
    line_.setStop(&stop_);
    if (config_.port)
        line_.setPortMaker(config_.port);
    const OpenError e = line_.open(config_.serial, message);
    if (e == OpenError::None) {
        useEcho();
        if (line_.lost())
            noteLoss();
    }
    return e;
}

void PollEngine::notice(const std::string &text)
{
    if (onNotice)
        onNotice(text);
}

void PollEngine::useEcho()
{
    echoKnown_ = true;
    if (config_.echo != EchoMode::Auto) {
        // Over TCP too: a device server may hand back what it is sent.
        line_.setEcho(config_.echo == EchoMode::On);
        return;
    }
    findEcho();
}

// The probe is asked a few times in a row while its answers are unclear: on
// a line that may echo, a write's own copy would read as its
// acknowledgement. Silence decides too (an echoing line hands back our own
// bytes whatever the station does); answers that stay unclear leave it
// unknown, and polling goes on with echo off and the late-reply guard, the
// probe asked again before the next request.
bool PollEngine::findEcho()
{
    // Each station the variables name is asked, so that one absent station
    // neither hides the echo nor is missed in the notice.
    EchoFinding f = EchoFinding::Unknown;
    std::vector<int> silent;
    for (int station : probeStations()) {
        EchoFinding one = EchoFinding::Unknown;
        bool answered = false;
        for (int i = 0; i < kProbeTries && one == EchoFinding::Unknown; ++i) {
            one = probe(station, &answered);
            if (line_.halted() || line_.lost())
                return false;
        }
        if (one == EchoFinding::Silent)
            silent.push_back(station);  // nothing came back, not even a copy
        // A station that answered tells the most; one that did not tells
        // only whether its request came back.
        if (f == EchoFinding::Unknown || (answered && f == EchoFinding::Silent))
            f = one;
    }
    const bool was = echoKnown_;
    echoKnown_ = f != EchoFinding::Unknown;
    if (f == EchoFinding::Unknown) {
        line_.setEcho(false);
        if (was)
            notice("cannot tell yet whether the line echoes (no clean answer to the probe); polling on with echo off, "
                   "asking again");
        return false;
    }
    line_.setEcho(f == EchoFinding::Echoes);
    // A stream that does not echo is the rule, and not worth a line.
    if (line_.wire() || f == EchoFinding::Echoes)
        notice(f == EchoFinding::Echoes ? "the line echoes what is sent (a 2-wire adapter): echo on, each frame's copy is dropped"
                                        : "the line does not echo: echo off");
    if (!silent.empty()) {
        std::string list;
        for (size_t i = 0; i < silent.size(); ++i)
            list += (i ? ", " : "") + std::to_string(silent[i]);
        notice((silent.size() == 1 ? "station " + list + " does not answer" : "stations " + list + " do not answer")
               + "; check -a, the line settings, or try --scan");
    }
    return true;
}

// The stations of the read list, else the default one.
std::vector<int> PollEngine::probeStations() const
{
    std::vector<int> out;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto &s : stations_)
            out.push_back(s.first);
    }
    if (out.empty())
        out.push_back(config_.station);
    return out;
}

// One probe, counted and shown as every exchange is.
EchoFinding PollEngine::probe(int station, bool *answered)
{
    Exchange e;
    e.kind = RequestKind::Probe;
    e.sent = EchoProbe(station);
    e.replyLength = lnmodbus::kReadReplyOverhead + 2;
    e.station = station;
    e.length = 1;
    e.requestId = -1;
    const int64_t sentNs = config_.clock();
    const EchoFinding f = line_.findEcho(e.sent, static_cast<int64_t>(config_.timeoutS * 1e6), &e.received);
    if (line_.halted())
        return f;  // cut short by a stop: no outcome to judge
    if (!e.received.isEmpty())
        e.replyUs = std::max<int64_t>(0, (config_.clock() - sentNs) / 1000);
    *answered = f == EchoFinding::NoEcho || (f == EchoFinding::Echoes && e.received.size() > e.sent.size());
    e.code = *answered ? LN_DATACOM_GOOD : LN_DATACOM_RETRY;
    e.cause = *answered ? Cause::None : ClassifyFailure(e.sent, e.replyLength, e.received, Cause::None, 0);
    {
        std::lock_guard<std::mutex> lock(lock_);
        ++exchangeSeq_;
        ++counters_.sent;
        if (!e.received.isEmpty())
            ++counters_.received;
    }
    exchanged(e);
    return f;
}

// True when the line can carry an exchange; while the device is gone, tries
// to reopen it about once a second and otherwise waits a little.
bool PollEngine::lineReady()
{
    if (line_.isOpen())
        return true;
    if (!deviceGone_)
        return false;  // never opened
    const int64_t wait = nextReopenMs_ - nowMs();
    if (wait > 0) {
        line_.pause(std::min(wait, kGoneWaitMs) * 1000000);
        return false;
    }
    std::string message;
    if (line_.reopen(&message) != OpenError::None) {
        nextReopenMs_ = nowMs() + config_.reopenMs;
        return false;
    }
    deviceGone_ = false;
    notice(config_.serial.device + ": the device is back; polling again");
    useEcho();  // it may be another adapter
    if (line_.lost()) {
        noteLoss();  // gone again during the probe
        return false;
    }
    return true;
}

// Every loss is an outage of its own, whatever state the link was in (a
// request given up before it, the echo probe out).
void PollEngine::noteLoss()
{
    deviceGone_ = true;
    nextReopenMs_ = nowMs() + config_.reopenMs;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ++counters_.outages;
        for (auto &st : stations_)
            st.second.up = false;
        blockLog_.loss(BlockLog::kAllStations, exchangeSeq_);
    }
    notice(config_.serial.device + ": the device went away (" + line_.lossReason() + "); reopening it every "
           + std::to_string(config_.reopenMs) + " ms");
}

} // namespace lnpoll
