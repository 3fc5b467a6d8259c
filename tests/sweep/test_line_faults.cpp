// The line's and the engine's smaller promises, each against the fault that
// would break it: the CRC checked whole, an exception reply complete at five
// bytes, a pause ending a reply on a wire, noise ahead of a reply looked
// past, a begun reply let finish past the timeout, the guard let go once the
// late reply came, a frame half in waited for, stale bytes drained at open,
// a broadcast's whole pause; retries not counted as give-ups, a refused
// write not left pending, a failed reopen paced.
#include "wire_peer.h"
#include "modbus_frame.h"

#include "poll_engine.h"
#include "reply_framer.h"
#include "rtu_line.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

QByteArray Bytes(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int x : bytes)
        b.append(static_cast<char>(x));
    return b;
}

// Read one holding register at 0 of station 1: 01 03 0000 0001, CRC 0x0A84
// sent low byte first (84 0A).
const QByteArray kReadZero = Bytes({ 0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A });
const QByteArray kReadTwo = lnserial::WithCrc(Bytes({ 1, 0x03, 0x02, 0x64, 0, 2 }));
const QByteArray kReadTwoReply = lnserial::WithCrc(Bytes({ 1, 0x03, 4, 0x12, 0x34, 0x56, 0x78 }));

TEST(Frames, TheCrcIsCheckedInBothItsBytes)
{
    EXPECT_TRUE(lnserial::CrcGood(kReadZero.constData(), static_cast<size_t>(kReadZero.size())));
    for (int i : { 6, 7 }) {
        QByteArray bad = kReadZero;
        bad[i] = static_cast<char>(bad[i] ^ 0x40);
        EXPECT_FALSE(lnserial::CrcGood(bad.constData(), static_cast<size_t>(bad.size()))) << "byte " << i;
    }
    EXPECT_EQ(lnserial::WithCrc(kReadZero.left(6)), kReadZero);
}

TEST(Frames, AnExceptionReplyIsCompleteAtItsFifthByte)
{
    const QByteArray exception = lnserial::WithCrc(Bytes({ 1, 0x83, 0x02 }));
    lnpoll::ReplyFramer f;
    f.reset(kReadTwo, 9);
    f.feed(exception.constData(), 4);
    EXPECT_FALSE(f.complete());
    f.feed(exception.constData() + 4, 1);
    EXPECT_TRUE(f.complete());
    EXPECT_EQ(f.reply(), exception);
}

// A serial line over a socket pair, the test at the far end.
struct Wire
{
    explicit Wire(int64_t byteTimeoutUs = 5000)
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        lnpoll::LineSettings s;
        s.device = "in-process line";
        s.format.baud = 115200;
        s.byteTimeoutUs = byteTimeoutUs;
        line.setPortMaker(sweep::WirePorts(fds[0]));
        std::string message;
        EXPECT_EQ(line.open(s, &message), lnpoll::OpenError::None) << message;
    }
    ~Wire() { ::close(fds[1]); }
    void put(const QByteArray &b) { ::send(fds[1], b.constData(), static_cast<size_t>(b.size()), MSG_NOSIGNAL); }
    // Sends `b` after `ms`, from another thread.
    void later(int ms, QByteArray b)
    {
        threads.emplace_back([this, ms, b] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            put(b);
        });
    }
    void join()
    {
        for (std::thread &t : threads)
            t.join();
        threads.clear();
    }
    bool nothingWaiting()
    {
        pollfd p = { fds[0], POLLIN, 0 };
        return ::poll(&p, 1, 0) == 0;
    }
    int fds[2];
    lnpoll::RtuLine line;
    std::vector<std::thread> threads;
};

TEST(WireTiming, APauseLongerThanTheByteTimeoutEndsAReplyOnAWire)
{
    Wire w(5000);
    ASSERT_TRUE(w.line.send(kReadTwo));
    w.put(kReadTwoReply.left(4));
    w.later(60, kReadTwoReply.mid(4));
    QByteArray reply;
    lnpoll::ReplyOutcome o;
    w.line.receive(kReadTwo, 9, 500000, &reply, &o);
    w.join();
    EXPECT_FALSE(o.complete);
    EXPECT_EQ(reply, kReadTwoReply.left(4));
}

TEST(WireTiming, NoiseAheadOfAReplyIsLookedPast)
{
    Wire w(5000);
    ASSERT_TRUE(w.line.send(kReadTwo));
    // Noise whose header promises a long frame of another station.
    w.put(Bytes({ 0x07, 0x01, 0xFF }));
    w.later(20, kReadTwoReply);  // after a pause longer than the byte timeout
    QByteArray reply;
    lnpoll::ReplyOutcome o;
    w.line.receive(kReadTwo, 9, 500000, &reply, &o);
    w.join();
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(reply, kReadTwoReply);
    EXPECT_EQ(o.dropped, 3);
}

TEST(WireTiming, TheAnswerBehindAProbesEchoIsAwaited)
{
    Wire w(5000);
    const QByteArray answer = lnserial::WithCrc(Bytes({ 1, 0x03, 2, 0, 11 }));
    // The adapter hands the probe back at once; the answer comes later.
    std::thread far([&] {
        char buf[16];
        pollfd p = { w.fds[1], POLLIN, 0 };
        if (::poll(&p, 1, 5000) > 0 && read(w.fds[1], buf, sizeof buf) == kReadZero.size()) {
            w.put(kReadZero);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            w.put(answer);
        }
    });
    EXPECT_EQ(w.line.findEcho(kReadZero, 200000), lnpoll::EchoFinding::Echoes);
    const lnpoll::QuietOutcome o = w.line.quietFor(1000000, 500000);
    far.join();
    EXPECT_EQ(o.late, 1) << "the answer was owed";
    EXPECT_EQ(o.unexpected, 0);
}

TEST(WireTiming, AReplyThatBeginsLateMayFinishPastTheTimeout)
{
    Wire w(200000);
    ASSERT_TRUE(w.line.send(kReadTwo));
    // Begun well inside the 300 ms timeout, finished past it.
    w.later(150, kReadTwoReply.left(4));
    w.later(330, kReadTwoReply.mid(4));
    QByteArray reply;
    lnpoll::ReplyOutcome o;
    w.line.receive(kReadTwo, 9, 300000, &reply, &o);
    w.join();
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(reply, kReadTwoReply);
}

TEST(WireTiming, TheGuardEndsWhenTheLateReplyCame)
{
    Wire w(5000);
    ASSERT_TRUE(w.line.send(kReadTwo));
    QByteArray reply;
    w.line.receive(kReadTwo, 9, 20000, &reply);
    ASSERT_TRUE(reply.isEmpty());
    w.later(30, kReadTwoReply);
    // A guard of a minute: the late reply, not the guard, ends the wait.
    auto quiet = std::async(std::launch::async, [&] { return w.line.quietFor(120000000, 60000000); });
    ASSERT_EQ(quiet.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited out the guard";
    const lnpoll::QuietOutcome o = quiet.get();
    w.join();
    EXPECT_EQ(o.late, 1);
    EXPECT_EQ(o.unexpected, 0);
}

TEST(WireTiming, AFrameHalfInIsWaitedForAndCountedWhole)
{
    Wire w(200000);
    w.put(kReadTwoReply.left(4));
    w.later(20, kReadTwoReply.mid(4));  // well past the silence, inside the byte timeout
    const lnpoll::QuietOutcome o = w.line.quietFor(2000000, 0);
    w.join();
    EXPECT_EQ(o.discarded, kReadTwoReply.size());
    EXPECT_EQ(o.unexpected, 1);  // none was owed: an answer delivered twice
    EXPECT_TRUE(w.nothingWaiting());
}

TEST(WireTiming, NoiseIsNoLateReply)
{
    Wire w(5000);
    ASSERT_TRUE(w.line.send(kReadTwo));
    QByteArray reply;
    w.line.receive(kReadTwo, 9, 20000, &reply);
    // Random bytes, some of them shaped like a header: none is a frame.
    w.put(Bytes({ 0x01, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02, 0x01, 0x01, 0xFF, 0x00 }));
    const lnpoll::QuietOutcome o = w.line.quietFor(200000, 50000);
    EXPECT_EQ(o.late, 0);
    EXPECT_EQ(o.unexpected, 0);
    EXPECT_EQ(o.discarded, 14);
}

TEST(WireTiming, BytesLeftFromBeforeAreDrainedAtOpen)
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    ::send(fds[1], kReadTwoReply.constData(), static_cast<size_t>(kReadTwoReply.size()), 0);
    lnpoll::LineSettings s;
    s.device = "in-process line";
    s.format.baud = 115200;
    lnpoll::RtuLine line;
    line.setPortMaker(sweep::WirePorts(fds[0]));
    std::string message;
    ASSERT_EQ(line.open(s, &message), lnpoll::OpenError::None) << message;
    EXPECT_EQ(line.quietFor(100000, 0).discarded, 0);
    ::close(fds[1]);
}

TEST(WireTiming, ABroadcastGetsItsWholeTurnaround)
{
    Wire w;
    const QByteArray broadcast = lnserial::WithCrc(Bytes({ 0, 0x06, 0x02, 0x64, 0, 5 }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.line.send(broadcast));
    w.line.turnaround(80000);
    // A lower bound only: a loaded machine makes it longer, never shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

// The engine over a wire whose far end is the test's WirePeer.
struct EngineOnWire
{
    explicit EngineOnWire(bool answer = true, lnserial::ClockNs clock = lnserial::MonotonicNs)
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        peer.reset(new sweep::WirePeer(fds[1], false, sweep::PeerTiming()));
        peer->ignoreWrites(!answer);
        lnpoll::EngineConfig c;
        c.library = LN_LIBRARY_PATH;
        c.serial.device = "in-process line";
        c.serial.format.baud = 115200;
        c.serial.byteTimeoutUs = 3000;
        c.timeoutS = 0.03;
        c.retries = 1;
        c.echo = lnpoll::EchoMode::Off;
        c.clock = clock;
        auto ports = sweep::WirePorts(fds[0]);
        c.port = [this, ports] {
            ++opens;
            return ports();
        };
        engine.reset(new lnpoll::PollEngine(c));
        std::string message;
        EXPECT_TRUE(engine->loadDriver(&message)) << message;
        EXPECT_EQ(engine->openLine(&message), lnpoll::OpenError::None) << message;
    }
    int fds[2];
    std::unique_ptr<sweep::WirePeer> peer;
    std::unique_ptr<lnpoll::PollEngine> engine;
    std::atomic<int> opens{ 0 };
};

TEST(EngineCounts, ARetryIsNoGiveUpInTheTotals)
{
    EngineOnWire link;
    lnpoll::Variable v;
    std::string message;
    ASSERT_TRUE(link.engine->parse("V100:2", false, &v, &message)) << message;
    link.engine->setVariables({ v });
    // The first reply is lost, the retry is answered.
    sweep::Fault f;
    f.kind = sweep::FaultKind::Lose;
    f.where = sweep::Where::Reply;
    f.index = 0;
    link.peer->plant(f, [](const QByteArray &r) { return r.size() > 1 && static_cast<unsigned char>(r[1]) == 0x03; });
    const lnpoll::PassResult r = link.engine->pass(-1);
    EXPECT_TRUE(r.ok);
    const lnpoll::Counters c = link.engine->counters();
    EXPECT_EQ(c.errors, 1);
    EXPECT_EQ(c.retries, 1);
    EXPECT_EQ(c.giveUps, 0);
    EXPECT_EQ(c.outages, 0);
}

TEST(EngineCounts, AWriteTheDriverRefusesIsNotLeftPending)
{
    EngineOnWire link;
    lnpoll::Variable v;
    v.text = "ZZ0=1";
    v.area = "ZZ";  // no such area: the driver queues nothing
    v.address = 0;
    v.count = 1;
    v.values = { 1 };
    EXPECT_EQ(link.engine->write(v), -1);
    EXPECT_EQ(link.engine->pending(), 0);
}

std::atomic<int64_t> gFrozenNs{ 0 };
int64_t FrozenClock()
{
    return gFrozenNs.load();
}

TEST(EngineCounts, AFailedReopenWaitsItsTurn)
{
    gFrozenNs = int64_t(1) << 40;
    EngineOnWire link(true, FrozenClock);
    lnpoll::Variable v;
    std::string message;
    ASSERT_TRUE(link.engine->parse("V100:2", false, &v, &message)) << message;
    link.engine->setVariables({ v });
    link.peer.reset();  // the far end goes away
    lnpoll::Exchange e;
    for (int i = 0; i < 3 && !link.engine->deviceGone(); ++i)
        link.engine->step(&e);
    ASSERT_TRUE(link.engine->deviceGone());
    const int before = link.opens.load();
    gFrozenNs += int64_t(2000) * 1000000;  // past the reopen interval: one try, which fails
    for (int i = 0; i < 3; ++i)
        link.engine->step(&e);
    EXPECT_EQ(link.opens.load(), before + 1) << "a failed reopen is tried again only after the interval";
}

} // namespace
