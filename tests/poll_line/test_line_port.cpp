// The serial line against a scripted port on a virtual clock: what the line
// asks of the port (RTS, draining, reads, writes) and how it takes what the
// port reports (a device gone, a hang-up with a reply still waiting, a
// write that never goes, a peer that never stops sending).
#include "frames.h"
#include "poll_engine.h"
#include "rtu_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

namespace {

const int64_t kMs = 1000000;
int64_t gNow = int64_t(1) << 40;

int64_t Clock()
{
    return gNow;
}

struct Script
{
    std::deque<std::pair<int64_t, char>> input;  // bytes by arrival time
    bool flood = false;         // every read returns a full buffer
    int64_t floodBytes = 0;     // read while flooding
    bool hangUp = false;        // poll reports POLLHUP (with POLLIN while bytes wait)
    int readErrno = 0;          // reads fail with this once set
    bool writeStuck = false;    // writes take nothing
    std::vector<std::string> calls;  // rts+, rts-, drain, write
    QByteArray written;
    QByteArray echoBack;        // handed back as each frame is written
};

class ScriptedPort : public lnpoll::Port
{
public:
    explicit ScriptedPort(Script *s) : s_(s) {}
    int open(const lnpoll::LineSettings &, lnpoll::OpenError *, std::string *) override { return 7; }
    void close(int) override {}
    ssize_t write(int, const char *data, size_t size) override
    {
        if (s_->writeStuck) {
            errno = EAGAIN;
            return -1;
        }
        s_->calls.push_back("write");
        s_->written.append(data, static_cast<int>(size));
        for (int i = 0; i < s_->echoBack.size(); ++i)
            s_->input.emplace_back(gNow + (i + 1) * kMs / 2, s_->echoBack[i]);
        return static_cast<ssize_t>(size);
    }
    bool wire() const override { return true; }
    int poll(int, short events, int64_t timeoutNs, short *revents) override
    {
        *revents = 0;
        if (events & POLLOUT) {
            gNow += timeoutNs;  // a stuck line takes nothing meanwhile
            return 0;
        }
        if (s_->flood || s_->readErrno) {
            gNow += kMs;  // a line that spins still sees time go on
            *revents = POLLIN;
            return 1;
        }
        const bool ready = !s_->input.empty() && s_->input.front().first <= gNow;
        if (!ready && !s_->hangUp) {
            const int64_t next = s_->input.empty() ? gNow + timeoutNs : std::min(gNow + timeoutNs, s_->input.front().first);
            gNow = std::max(gNow, next);
        }
        const bool now = !s_->input.empty() && s_->input.front().first <= gNow;
        *revents = static_cast<short>((now ? POLLIN : 0) | (s_->hangUp ? POLLHUP : 0));
        return *revents ? 1 : 0;
    }
    ssize_t read(int, char *buf, size_t size) override
    {
        if (s_->readErrno) {
            errno = s_->readErrno;
            return -1;
        }
        if (s_->flood) {
            // Past 10 MB the test has seen enough: the drain was unbounded.
            if (s_->floodBytes > 10 * 1024 * 1024)
                return 0;
            s_->floodBytes += static_cast<int64_t>(size);
            return static_cast<ssize_t>(size);
        }
        size_t n = 0;
        while (n < size && !s_->input.empty() && s_->input.front().first <= gNow) {
            buf[n++] = s_->input.front().second;
            s_->input.pop_front();
        }
        if (n == 0 && s_->hangUp)
            return 0;
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
    void sleep(int64_t ns) override { gNow += ns; }
    void flushInput(int) override {}
    void drainOutput(int) override { s_->calls.push_back("drain"); }
    bool setRts(int, bool on) override
    {
        s_->calls.push_back(on ? "rts+" : "rts-");
        return true;
    }

private:
    Script *s_;
};

struct Line
{
    Script script;
    lnpoll::RtuLine line;
    explicit Line(bool rts = false)
    {
        line.setClock(Clock);
        Script *s = &script;
        line.setPortMaker([s] { return std::unique_ptr<lnpoll::Port>(new ScriptedPort(s)); });
        lnpoll::LineSettings settings;
        settings.device = "scripted";
        settings.rts = rts;
        std::string message;
        EXPECT_EQ(line.open(settings, &message), lnpoll::OpenError::None) << message;
    }
    void arrive(const QByteArray &bytes, int64_t afterNs)
    {
        for (int i = 0; i < bytes.size(); ++i)
            script.input.emplace_back(gNow + afterNs + i * 10000, bytes[i]);
    }
};

TEST(LinePort, RtsIsOffAfterOpenAndGoesOffOnlyOnceTheFrameHasLeft)
{
    Line l(true);
    ASSERT_FALSE(l.script.calls.empty());
    EXPECT_EQ(l.script.calls.back(), "rts-");
    l.script.calls.clear();
    ASSERT_TRUE(l.line.send(kRead));
    const std::vector<std::string> order = { "rts+", "write", "drain", "rts-" };
    EXPECT_EQ(l.script.calls, order);
}

TEST(LinePort, TheDrainAtOpenStopsWhenThePeerNeverDoes)
{
    Script script;
    script.flood = true;
    lnpoll::RtuLine line;
    line.setClock(Clock);
    line.setPortMaker([&script] { return std::unique_ptr<lnpoll::Port>(new ScriptedPort(&script)); });
    lnpoll::LineSettings settings;
    settings.device = "scripted";
    std::string message;
    ASSERT_EQ(line.open(settings, &message), lnpoll::OpenError::None);
    // 64 KiB, and the last buffer's worth.
    EXPECT_LE(script.floodBytes, 64 * 1024 + 256);
}

TEST(LinePort, AWholeReplyJustBeforeAHangUpIsTaken)
{
    Line l;
    ASSERT_TRUE(l.line.send(kRead));
    l.arrive(kReadReply, 0);
    gNow += kMs;  // all of it in before the far end hangs up
    l.script.hangUp = true;
    QByteArray reply;
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    EXPECT_EQ(reply, kReadReply);
}

TEST(LinePort, ReadErrorsOfAVanishedDeviceMeanItIsGone)
{
    for (int error : { EIO, ENXIO, ENODEV }) {
        Line l;
        ASSERT_TRUE(l.line.send(kRead));
        l.script.readErrno = error;
        QByteArray reply;
        l.line.receive(kRead, kReadReplyLength, 100000, &reply);
        EXPECT_TRUE(l.line.lost()) << strerror(error);
        EXPECT_NE(l.line.lossReason().find("read"), std::string::npos) << l.line.lossReason();
    }
}

TEST(LinePort, AWriteThatNeverGoesIsGivenUpAfterASecond)
{
    Line l;
    l.script.writeStuck = true;
    const int64_t start = gNow;
    EXPECT_FALSE(l.line.send(kRead));
    EXPECT_GE(gNow - start, 1000 * kMs);
    EXPECT_LT(gNow - start, 1100 * kMs);
}

TEST(LinePort, TheEchoIsComparedAndAWholeFrameAheadOfItCounted)
{
    {
        Line l;
        l.line.setEcho(true);
        QByteArray garbled = kRead;
        garbled[3] = static_cast<char>(garbled[3] ^ 0x10);
        l.script.echoBack = garbled;
        l.line.send(kRead);
        EXPECT_EQ(l.line.echoMismatches(), 1);
    }
    {
        Line l;
        l.line.setEcho(true);
        // An answer nobody asked for (a refusal, shorter than the request), then the copy.
        l.script.echoBack = lnserial::WithCrc(Bytes({ 1, 0x83, 0x02 })) + kRead;
        l.line.send(kRead);
        EXPECT_EQ(l.line.echoMismatches(), 0);
        EXPECT_EQ(l.line.takeStray(), 1);
    }
}

// Station 1, write V20 = 77: its acknowledgement is the same eight bytes.
const QByteArray kWrite = lnserial::WithCrc(Bytes({ 1, 0x06, 0x02, 0x14, 0x00, 0x4D }));

TEST(LinePort, WithTheEchoUnknownACopyOfTheRequestIsNoReply)
{
    struct Case
    {
        const char *what;
        bool unknown;
        QByteArray back;    // what comes after the write
        int64_t spacingNs;  // between its bytes; 0: all at once, read in one go
        QByteArray reply;
        int copies;
    };
    const Case cases[] = {
        { "a copy alone", true, kWrite, 10000, QByteArray(), 1 },
        { "the copy, then the answer", true, kWrite + kWrite, 10000, kWrite, 1 },
        { "the copy and the answer in one read", true, kWrite + kWrite, 0, kWrite, 1 },
        { "echo known to be off: the answer", false, kWrite, 10000, kWrite, 0 },
        { "a read's answer is no copy", true, kReadReply, 10000, kReadReply, 0 },
    };
    for (const Case &c : cases) {
        Line l;
        l.line.setEchoUnknown(c.unknown);
        const QByteArray request = c.back == kReadReply ? kRead : kWrite;
        ASSERT_TRUE(l.line.send(request));
        for (int i = 0; i < c.back.size(); ++i)
            l.script.input.emplace_back(gNow + kMs + i * c.spacingNs, c.back[i]);
        QByteArray reply;
        lnpoll::ReplyOutcome o;
        l.line.receive(request, request == kWrite ? 8 : kReadReplyLength, 100000, &reply, &o);
        EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_EQ(o.copies, c.copies) << c.what;
        EXPECT_EQ(o.complete, !c.reply.isEmpty()) << c.what;
    }
}

// The trace tells the echo probe from a read of one register.
TEST(LinePort, TheEchoProbeIsNamedAsSuchInTheTrace)
{
    Script script;
    lnpoll::EngineConfig config;
    config.serial.device = "scripted";
    config.clock = Clock;
    config.timeoutS = 0.1;
    config.port = [&script] { return std::unique_ptr<lnpoll::Port>(new ScriptedPort(&script)); };
    lnpoll::PollEngine engine(config);
    std::vector<lnpoll::Exchange> seen;
    engine.onExchange = [&seen](const lnpoll::Exchange &e) { seen.push_back(e); };
    std::string message;
    ASSERT_EQ(engine.openLine(&message), lnpoll::OpenError::None) << message;
    ASSERT_EQ(seen.size(), 1u);  // silence decides at once
    EXPECT_EQ(lnpoll::DescribeRequest(seen[0]), "station 1, fn 03, echo probe (read holding register 0)");

    lnpoll::Exchange read;
    read.sent = lnserial::WithCrc(Bytes({ 1, 0x03, 0x02, 0x00, 0, 1 }));
    read.station = 1;
    read.area = "V";
    read.length = 1;
    read.kind = lnpoll::RequestKind::Cyclic;
    EXPECT_EQ(lnpoll::DescribeRequest(read), "station 1, fn 03, read V0 (1 register)");
}

// A reply that never came is owed; its late answer begins during the wait
// for quiet and stops short for longer than the byte timeout (50 ms).
TEST(LinePort, AnOwedAnswerCutByAPauseIsAwaitedToTheDeadline)
{
    const QByteArray head = kReadReply.left(5), rest = kReadReply.mid(5);
    struct Case
    {
        const char *what;
        QByteArray first;     // 30 ms into the wait
        QByteArray later;     // 110 ms into it, 80 ms after the first bytes
        int late, unexpected;
        int64_t leastMs, mostMs;  // how long the wait took
    };
    const Case cases[] = {
        { "the rest, then a copy of the whole answer", head, rest + kReadReply, 1, 1, 110, 115 },
        { "the header alone: the rest may still come", kReadReply.left(3), QByteArray(), 0, 0, 200, 201 },
        { "a lone station byte begins no answer", kReadReply.left(1), QByteArray(), 0, 0, 100, 101 },
    };
    for (const Case &c : cases) {
        Line l;
        ASSERT_TRUE(l.line.send(kRead));
        QByteArray reply;
        l.line.receive(kRead, kReadReplyLength, 100000, &reply);
        ASSERT_TRUE(reply.isEmpty()) << c.what;
        l.arrive(c.first, 30 * kMs);
        l.arrive(c.later, 110 * kMs);
        const int64_t start = gNow;
        const lnpoll::QuietOutcome o = l.line.quietFor(200000, 100000);
        EXPECT_EQ(o.late, c.late) << c.what;
        EXPECT_EQ(o.unexpected, c.unexpected) << c.what;
        EXPECT_GE(gNow - start, c.leastMs * kMs) << c.what;
        EXPECT_LE(gNow - start, c.mostMs * kMs) << c.what;
        if (c.late) {
            // Nothing of it is left for the next request to take.
            EXPECT_EQ(o.discarded, 2 * kReadReply.size()) << c.what;
            ASSERT_TRUE(l.line.send(kRead));
            l.line.receive(kRead, kReadReplyLength, 100000, &reply);
            EXPECT_TRUE(reply.isEmpty()) << c.what << ": " << lnpoll::Hex(reply);
        }
    }
}

// The same answer, begun inside the exchange's own listening and cut there
// by a pause past the byte timeout: its rest comes only after the guard,
// then a copy of it whole. The wait takes both, and ends once the line has
// been silent for the guard after them; the next request takes nothing.
TEST(LinePort, AReplyCutShortInItsExchangeIsAwaitedToTheDeadline)
{
    Line l;
    ASSERT_TRUE(l.line.send(kRead));
    l.arrive(kReadReply.left(5), 10 * kMs);
    QByteArray reply;
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    ASSERT_EQ(reply, kReadReply.left(5));
    l.arrive(kReadReply.mid(5) + kReadReply, 120 * kMs);
    const int64_t start = gNow;
    const lnpoll::QuietOutcome o = l.line.quietFor(400000, 100000);
    EXPECT_EQ(o.late, 1);
    EXPECT_EQ(o.unexpected, 1);
    EXPECT_GE(gNow - start, 220 * kMs);
    EXPECT_LE(gNow - start, 222 * kMs);
    ASSERT_TRUE(l.line.send(kRead));
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    EXPECT_TRUE(reply.isEmpty()) << lnpoll::Hex(reply);
}

// An answer cut after its station byte, its rest and a copy of it whole
// only two exchanges later, after the retry had its own answer: the
// exchange they come in takes nothing (the copy would read as its answer),
// and the wait before the next request sets aside the copy and that
// exchange's own answer, slow as it is.
TEST(LinePort, TheRestOfAReplyCutShortInALaterExchangeMakesItTakeNothing)
{
    Line l;
    QByteArray reply;
    ASSERT_TRUE(l.line.send(kRead));
    l.arrive(kReadReply.left(1), 10 * kMs);
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    EXPECT_TRUE(reply.isEmpty());
    l.line.quietFor(200000, 100000);
    ASSERT_TRUE(l.line.send(kRead));
    l.arrive(kReadReply, 5 * kMs);
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    EXPECT_EQ(reply, kReadReply);
    l.line.quietFor(200000, 100000);
    ASSERT_TRUE(l.line.send(kRead));
    l.arrive(kReadReply.mid(1) + kReadReply, 5 * kMs);
    l.arrive(kReadReply, 150 * kMs);
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    EXPECT_TRUE(reply.isEmpty()) << lnpoll::Hex(reply);
    const lnpoll::QuietOutcome o = l.line.quietFor(200000, 100000);
    EXPECT_EQ(o.late + o.unexpected, 2);
}

// A reply of the awaited length whose CRC fails (noise run into another
// station's frame) is no answer: the real one, coming after it, is the late
// answer owed, not the next request's.
TEST(LinePort, AfterAReplyWithABadCrcTheRealAnswerIsStillOwed)
{
    Line l;
    ASSERT_TRUE(l.line.send(kRead));
    QByteArray garbled = kReadReply;
    garbled[3] = static_cast<char>(garbled[3] ^ 0x10);
    l.arrive(garbled, 5 * kMs);
    l.arrive(kReadReply, 40 * kMs);
    QByteArray reply;
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    ASSERT_EQ(reply, garbled);
    const lnpoll::QuietOutcome o = l.line.quietFor(200000, 100000);
    EXPECT_EQ(o.late, 1);
}

TEST(LinePort, TheWaitForQuietEndsAtItsDeadline)
{
    Line l;
    ASSERT_TRUE(l.line.send(kRead));  // the line is busy from here
    // Bytes every millisecond keep it from being quiet; the last, just
    // before the deadline, leaves a frame half in, let finish for the byte
    // timeout, but never past the longest wait.
    for (int i = 0; i < 10; ++i)
        l.script.input.emplace_back(gNow + i * kMs + kMs / 2, '\x01');
    const int64_t start = gNow;
    l.line.quietFor(10000, 0);
    EXPECT_LE(gNow - start, 10 * kMs + kMs / 10);
}

// Only the owed request's own answer pays what is owed: a frame of the same
// station for another function (some other request's answer) leaves it
// owed, and the wait still guards against the late answer.
TEST(LinePort, AFrameOfAnotherFunctionLeavesTheAnswerOwed)
{
    Line l;
    ASSERT_TRUE(l.line.send(kRead));
    QByteArray reply;
    l.line.receive(kRead, kReadReplyLength, 100000, &reply);
    ASSERT_TRUE(reply.isEmpty());
    l.arrive(kWrite, 30 * kMs);  // station 1, function 0x06
    const int64_t start = gNow;
    const lnpoll::QuietOutcome o = l.line.quietFor(200000, 100000);
    EXPECT_EQ(o.late, 0);
    EXPECT_EQ(o.unexpected, 1);
    EXPECT_GE(gNow - start, 100 * kMs) << "the guard ended early";
}

} // namespace
