// The wire itself: bytes pass intact, in order, a character time apart;
// both ends talking at once garble each other; ends set differently garble.
#include "line_fixture.h"
#include "wire_faults.h"

#include <pty.h>

namespace {

// Every byte of a direction is at least one character after the one before
// it, and after the moment it was written.
void ExpectWireTiming(const std::vector<lnline::LoggedByte> &bytes, int64_t writtenNs, const lnserial::LineFormat &f)
{
    const int64_t charNs = lnserial::CharacterNs(f);
    int64_t previous = writtenNs;
    for (const lnline::LoggedByte &b : bytes) {
        EXPECT_GE(b.ns - previous, charNs) << "a byte came sooner than a character after the one before";
        previous = b.ns;
    }
}

TEST(Wire, CarriesBytesIntactInOrderACharacterApartBothWays)
{
    for (int baud : { 9600, 115200 }) {
        SCOPED_TRACE(baud);
        Bench b(Options(baud));
        ASSERT_TRUE(b.started);
        const Bytes request = Pattern(64), reply = Pattern(200, 5);

        const int64_t requestAt = b.now();
        b.master->send(request);
        EXPECT_EQ(b.slave->receive(request.size()), request);
        const int64_t replyAt = b.now();
        b.slave->send(reply);
        EXPECT_EQ(b.master->receive(reply.size()), reply);
        // Lower bound of the whole transfer: no burst is faster than the wire.
        EXPECT_GE(b.now() - replyAt, static_cast<int64_t>(reply.size()) * lnserial::CharacterNs(b.format));

        const auto sent = b.log('M'), answered = b.log('S');
        ASSERT_EQ(sent.size(), request.size());
        ASSERT_EQ(answered.size(), reply.size());
        ExpectWireTiming(sent, requestAt, b.format);
        ExpectWireTiming(answered, replyAt, b.format);
        EXPECT_EQ(b.line->stats().toSlave, 64);
        EXPECT_EQ(b.line->stats().toMaster, 200);
    }
}

TEST(Wire, BothEndsTalkingAtOnceGarbleEachOther)
{
    // Slow and long enough (1.8 s) that the master is still sending when the
    // slave starts, however loaded the machine.
    Bench b(Options(1200));
    ASSERT_TRUE(b.started);
    const Bytes request = Pattern(200), reply = Pattern(10, 3);
    b.master->send(request);
    // The request has begun: one byte or, on a slow reader, a few.
    const Bytes begun = b.slave->receive(1);
    ASSERT_FALSE(begun.empty());
    ASSERT_LT(begun.size(), request.size());
    b.slave->send(reply);

    const Bytes atSlave = b.slave->receive(request.size() - begun.size());
    const Bytes atMaster = b.master->receive(reply.size());
    ASSERT_EQ(atMaster.size(), reply.size());
    EXPECT_NE(atMaster, reply);
    EXPECT_NE(Bytes(request.begin() + begun.size(), request.end()), atSlave);
    const lnline::LineStats s = b.line->stats();
    EXPECT_GE(s.collisions, 2 * static_cast<long>(reply.size()) - 2);
    EXPECT_EQ(s.garbled, s.collisions);
}

struct SettingsCase
{
    const char *name;
    int masterBaud, slaveBaud;
    char masterParity, slaveParity;
    bool check;
    bool intact;
};

TEST(Wire, EndsSetDifferentlyHearGarbageUnlessIgnored)
{
    // A pty keeps the rate, odd/even and the stop bits its opener sets.
    const SettingsCase cases[] = {
        { "matched", 9600, 9600, 'E', 'E', true, true },
        { "other rate", 19200, 9600, 'E', 'E', true, false },
        { "odd against even", 9600, 9600, 'O', 'E', true, false },
        { "other rate, ignored", 19200, 9600, 'E', 'E', false, true },
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(c.name);
        lnline::LineOptions o = Options(9600);
        o.checkSettings = c.check;
        Bench b(o);
        ASSERT_TRUE(b.started);
        b.master->apply(Format(c.masterBaud, c.masterParity));
        b.slave->apply(Format(c.slaveBaud, c.slaveParity));
        const Bytes request = Pattern(16), reply = Pattern(16, 9);
        b.master->send(request);
        const Bytes atSlave = b.slave->receive(request.size());
        b.slave->send(reply);
        const Bytes atMaster = b.master->receive(reply.size());
        if (c.intact) {
            EXPECT_EQ(atSlave, request);
            EXPECT_EQ(atMaster, reply);
            continue;
        }
        ASSERT_EQ(atSlave.size(), request.size());
        for (size_t i = 0; i < request.size(); ++i)
            EXPECT_EQ(atSlave[i], lnline::Misread(request[i]));
        EXPECT_EQ(b.line->stats().mismatched, 32);
    }
}

TEST(Wire, AHostThatChangesItsRateIsHeardAtOnce)
{
    Bench b(Options(9600));
    ASSERT_TRUE(b.started);
    b.slave->apply(Format(9600));
    const Bytes request = Pattern(8);
    for (int baud : { 19200, 9600, 38400, 9600 }) {
        b.master->apply(Format(baud));
        b.master->send(request);
        const Bytes got = b.slave->receive(request.size());
        EXPECT_EQ(got == request, baud == 9600) << baud;
    }
}

} // namespace

// The fast rates some adapters take: set on a terminal and read back, and
// timed like any rate above 19200 (a character of 11 bits; fixed silence).
TEST(Wire, RatesAboveTheCommonOnesAreSetAndTimed)
{
    const struct
    {
        int baud;
        int64_t charNs;
    } cases[] = { { 230400, 47743 }, { 460800, 23871 }, { 921600, 11935 } };
    for (const auto &c : cases) {
        lnserial::LineFormat f = Format(c.baud);
        EXPECT_EQ(lnserial::FormatProblem(f), "") << c.baud;
        EXPECT_EQ(lnserial::CharacterNs(f), c.charNs) << c.baud;
        EXPECT_EQ(lnserial::FrameSilenceNs(f), 1750000) << c.baud;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::string error;
        EXPECT_TRUE(lnserial::ApplyRaw(slave, f, &error)) << c.baud << ": " << error;
        lnserial::LineFormat back;
        EXPECT_TRUE(lnserial::ReadFormat(slave, &back));
        // qemu-user translates no termios rate above 460800 and reads it back
        // as 0; a real armhf kernel and this one keep every rate of the table.
        const bool emulated = std::string(LN_TOOL_EMULATOR).size() > 0;
        if (!(emulated && back.baud == 0)) {
            EXPECT_EQ(back.baud, c.baud);
        }
        close(master);
        close(slave);
    }
}
