// Every single fault at every byte of each kind of exchange: a bit flipped,
// a byte lost, added or doubled, a pause inside the frame, the reply late,
// the reply twice. Whatever happens, a value shown valid is the controller's
// value at that address, and a write reported done was carried out.
#include "wire_peer.h"

#include "poll_engine.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace sweep;

namespace {

// Where the controller keeps the two areas the sweep uses.
const int kHoldingBaseV = 0x0200;
const int kCoilBaseM = 0x0C00;

// Two blocks of each shape, so an answer that lands on the next request of
// the same length is seen.
const std::vector<const char *> kReads = { "V100:2", "V300:2", "M0:8", "M1024:8" };
// One register, the shape of the probe's answer.
const std::vector<const char *> kProbeShapedReads = { "V50", "V100:2" };

struct Kind
{
    const char *name;
    bool probe;                      // the start-up echo probe (echo auto)
    std::vector<const char *> reads;
    std::vector<const char *> writes;
    const char *once;
    bool multi;
    int station, function, address;  // the request the fault falls on
    int requestLength, replyLength;  // its frame lengths on the line
    int replyDelayUs;                // the controller's turnaround
};

// The line's times, wide enough that a loaded machine's scheduling, which
// holds the far end back as it would never hold a real wire, does not
// plant faults of its own.
const int kByteTimeoutUs = 10000;
const double kReplyTimeoutS = 0.075;
const int kLateGuardMs = 150;  // two timeouts
const int kQuick = 4000;
// Longer than the byte timeout and the silence after it: noise ahead of
// such a reply ends the listening before the reply comes.
const int kSlow = 15000;

const Kind kKinds[] = {
    { "probe then read", true, kProbeShapedReads, {}, nullptr, false, 1, 0x03, 0x0000, 8, 7, kSlow },
    { "probe then write", true, kReads, { "V101=5" }, nullptr, false, 1, 0x03, 0x0000, 8, 7, kSlow },
    { "read registers", false, kReads, {}, nullptr, false, 1, 0x03, kHoldingBaseV + 100, 8, 9, kQuick },
    { "read bits", false, kReads, {}, nullptr, false, 1, 0x01, kCoilBaseM, 8, 6, kQuick },
    { "single write", false, kReads, { "V100=5" }, nullptr, false, 1, 0x06, kHoldingBaseV + 100, 8, 8, kQuick },
    { "multiple write", false, kReads, { "V100:2=5,6" }, nullptr, false, 1, 0x10, kHoldingBaseV + 100, 13, 8, kQuick },
    { "one-shot", false, kReads, {}, "V100:2", false, 1, 0x03, kHoldingBaseV + 100, 8, 9, kQuick },
    { "broadcast", false, kReads, { "V100@0=5" }, nullptr, true, 0, 0x06, kHoldingBaseV + 100, 8, 0, kQuick },
};

std::vector<Fault> FaultsOf(const Kind &k, bool echo)
{
    std::vector<Fault> out;
    auto bytes = [&](Where where, int length) {
        for (int i = 0; i < length; ++i) {
            for (FaultKind f : { FaultKind::Flip, FaultKind::Lose, FaultKind::Add, FaultKind::Double })
                out.push_back(Fault{ f, where, i, 0 });
            if (i > 0)
                out.push_back(Fault{ FaultKind::Pause, where, i, 0 });
        }
        out.push_back(Fault{ FaultKind::Add, where, length, 0 });  // right after the frame
    };
    bytes(Where::Request, k.requestLength);
    if (echo)
        bytes(Where::Echo, k.requestLength);
    bytes(Where::Reply, k.replyLength);
    if (k.replyLength > 0) {
        out.push_back(Fault{ FaultKind::Late, Where::Whole, 0, 0 });
        // Soon after, within one timeout, past it, and past the guard.
        for (int ms : { 1, 36, 111, 240 })
            out.push_back(Fault{ FaultKind::Duplicate, Where::Whole, 0, ms });
    }
    return out;
}

struct Tally
{
    int cases = 0;
    int misreads = 0;
    int falseDone = 0;
    std::vector<std::string> failures;
};

std::vector<int> Truth(const WirePeer &peer, const lnpoll::Variable &v)
{
    std::vector<int> out;
    for (int i = 0; i < v.count; ++i)
        out.push_back(v.bit ? peer.coil(kCoilBaseM + v.address + i) : peer.reg(kHoldingBaseV + v.address + i));
    return out;
}

std::string Text(const std::vector<int> &values)
{
    std::string s;
    for (int v : values)
        s += (s.empty() ? "" : ",") + std::to_string(v);
    return s;
}

// One case; *heldBack says the machine held the far end back so far that it
// dropped what it owed, and the case is to be run again.
void RunCase(const Kind &k, bool echo, const Fault &fault, Tally *tally, bool *heldBack)
{
    *heldBack = false;
    const std::string label = std::string(k.name) + (echo ? ", echoing line, " : ", ") + fault.name();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    PeerTiming timing;
    timing.replyDelayUs = k.replyDelayUs;
    timing.pauseUs = kByteTimeoutUs * 3 / 2;
    timing.lateUs = static_cast<int>(kReplyTimeoutS * 1.5e6);
    timing.dropLate = true;
    WirePeer peer(pair[1], echo, timing);
    peer.ignoreWrites(k.probe);
    const Kind kind = k;
    peer.plant(fault, [kind](const QByteArray &r) {
        return r.size() >= 4 && static_cast<unsigned char>(r[0]) == kind.station
            && static_cast<unsigned char>(r[1]) == kind.function
            && ((static_cast<unsigned char>(r[2]) << 8) | static_cast<unsigned char>(r[3])) == kind.address;
    });

    lnpoll::EngineConfig c;
    c.library = LN_LIBRARY_PATH;
    c.serial.device = "in-process line";
    c.serial.format.baud = 115200;
    c.serial.byteTimeoutUs = kByteTimeoutUs;
    c.timeoutS = kReplyTimeoutS;
    // A reply late by up to three timeouts is still set aside.
    c.lateGuardMs = kLateGuardMs;
    c.retries = 1;
    c.turnaroundMs = 5;
    c.multi = k.multi;
    c.echo = k.probe ? lnpoll::EchoMode::Auto : echo ? lnpoll::EchoMode::On : lnpoll::EchoMode::Off;
    c.port = WirePorts(pair[0]);
    lnpoll::PollEngine engine(c);
    std::string message;
    ASSERT_TRUE(engine.loadDriver(&message)) << message;
    std::vector<lnpoll::Variable> reads;
    for (const char *text : k.reads) {
        lnpoll::Variable v;
        ASSERT_TRUE(engine.parse(text, false, &v, &message)) << message;
        reads.push_back(v);
    }
    engine.setVariables(reads);
    ASSERT_EQ(engine.openLine(&message), lnpoll::OpenError::None) << message;

    std::vector<std::pair<int, lnpoll::Variable>> writes;
    for (const char *text : k.writes) {
        lnpoll::Variable v;
        ASSERT_TRUE(engine.parse(text, true, &v, &message)) << message;
        const int id = engine.write(v);
        ASSERT_GE(id, 0);
        writes.emplace_back(id, v);
    }
    lnpoll::Variable once;
    if (k.once) {
        ASSERT_TRUE(engine.parse(k.once, false, &once, &message)) << message;
        ASSERT_GE(engine.readOnce(once), 0);
    }
    auto misread = [&](const std::string &what) {
        ++tally->misreads;
        tally->failures.push_back(label + ": " + what);
    };
    // A one-shot read is reported the moment it completes.
    const bool trace = getenv("LN_SWEEP_TRACE") != nullptr;
    engine.onExchange = [&](const lnpoll::Exchange &e) {
        if (trace)
            fprintf(stderr, "%s | %s -> %s | code %d\n", label.c_str(), lnpoll::Hex(e.sent).c_str(),
                    lnpoll::Hex(e.received).c_str(), e.code);
        if (e.kind == lnpoll::RequestKind::Once && e.code == LN_DATACOM_GOOD
            && engine.values(once) != Truth(peer, once))
            misread("once " + once.text + " read as " + Text(engine.values(once)) + ", controller holds "
                    + Text(Truth(peer, once)));
    };
    for (int pass = 1; pass <= 2; ++pass) {
        engine.pass(3000);
        for (const lnpoll::Variable &v : reads) {
            if (engine.validity(v).valid && engine.values(v) != Truth(peer, v))
                misread("pass " + std::to_string(pass) + ": " + v.text + " valid as " + Text(engine.values(v))
                        + ", controller holds " + Text(Truth(peer, v)));
        }
    }
    engine.settle(2000);
    engine.onExchange = nullptr;
    if (peer.heldBack()) {
        *heldBack = true;
        return;
    }
    const std::vector<Applied> applied = peer.applied();
    for (const lnpoll::Completion &done : engine.takeCompletions()) {
        if (done.requestType != 0 || done.status != LN_STATUS_COMPLETED)
            continue;
        for (const auto &w : writes) {
            if (w.first != done.requestId || w.second.station == 0)
                continue;  // a broadcast has no acknowledgement to go by
            bool carried = false;
            for (const Applied &a : applied)
                carried = carried || (a.address == kHoldingBaseV + w.second.address && a.values == w.second.values);
            if (!carried) {
                ++tally->falseDone;
                tally->failures.push_back(label + ": write " + w.second.text + " reported done, never carried out");
            }
        }
    }
}

class FaultSweep : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

TEST_P(FaultSweep, NoValueFromElsewhereAndNoWriteDoneThatWasNot)
{
    const Kind &k = kKinds[std::get<0>(GetParam())];
    const bool echo = std::get<1>(GetParam());
    Tally tally;
    int runAgain = 0;
    for (const Fault &f : FaultsOf(k, echo)) {
        // A loaded machine may hold the far end back; such a run judges
        // nothing, and the case runs until one keeps its timing.
        const int kMostRuns = 50;
        for (int run = 1;; ++run) {
            Tally one;
            bool heldBack = false;
            RunCase(k, echo, f, &one, &heldBack);
            if (HasFatalFailure())
                return;
            if (!heldBack || run == kMostRuns) {
                ++tally.cases;
                tally.misreads += one.misreads;
                tally.falseDone += one.falseDone;
                tally.failures.insert(tally.failures.end(), one.failures.begin(), one.failures.end());
                ASSERT_FALSE(heldBack) << "the far end was held back in " << kMostRuns << " runs of one case";
                break;
            }
            ++runAgain;
        }
    }
    printf("fault sweep, %s%s: %d cases (%d run again, the far end held back), %d misreads, %d false done\n",
           k.name, echo ? ", echoing line" : "", tally.cases, runAgain, tally.misreads, tally.falseDone);
    for (size_t i = 0; i < tally.failures.size() && i < 25; ++i)
        printf("  %s\n", tally.failures[i].c_str());
    EXPECT_EQ(tally.misreads, 0);
    EXPECT_EQ(tally.falseDone, 0);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, bool>> &info)
{
    std::string name = kKinds[std::get<0>(info.param)].name;
    for (char &ch : name)
        ch = ch == ' ' || ch == '-' ? '_' : ch;
    return name + (std::get<1>(info.param) ? "_echoing" : "_plain");
}

INSTANTIATE_TEST_SUITE_P(EachExchange, FaultSweep,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(sizeof kKinds / sizeof kKinds[0])),
                                            ::testing::Bool()),
                         CaseName);

} // namespace
