// Read requests: one list entry becomes one queued 0x01 or 0x03 frame.
#include "fixture.h"
#include "request_building.h"

#include <string.h>

namespace {

// Shared base of the read tests: each test passes an entry to ReadRegister and inspects the
// Protocol record it appends to the global PLC_driver's sendQueue.
class ReadRequestTest : public DriverTest
{
protected:
    // Counters a builder must reset, preset to values it would have to overwrite.
    void SetUp() override
    {
        // The presets come after the base set-up, so nothing it does to info can undo them.
        DriverTest::SetUp();
        info.framesExpected = 7;
        info.framesDone = 3;
    }

    // Needs a queued frame, since first() on an empty list is invalid; the tests assert the queue
    // size before calling it.
    const Protocol &Head() const { return PLC_driver.sendQueue.first(); }
};

} // namespace

// A read frame is station, function, address, quantity and CRC, 8 bytes in all. M 16 with length 2
// goes to wire address 0x0C00 + 16 = 0x0C10 and asks for 2 * 8 = 16 coils (0x0010); V 100 with
// length 10 goes to 0x0200 + 100 = 0x0264 and asks for 10 registers.
TEST_F(ReadRequestTest, WorkedFramesByteForByte)
{
    struct Case { const char *area; int address, length, station; const char *frame; int reply, offset, payload; };
    const Case cases[] = {
        { "M", 16, 2, 1, "01010C1000103F53", 7, 3, 2 },
        { "X", 0, 4, 1, "0101000000203DD2", 9, 3, 4 },
        { "V", 100, 10, 1, "01030264000A85AA", 25, 3, 20 },
        { "AI", 0, 4, 2, "020300000004443A", 13, 3, 8 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        PLC_driver.sendQueue.clear();
        // Preset again for each case: the previous one left 1 and 0, which would hide a builder
        // that no longer sets them.
        info.framesExpected = 7;
        info.framesDone = 3;
        RW_VAR var = Var(c.area, c.address, c.length, c.station);
        ReadRegister(&var);
        // Has to stop the test here, because Head() below reads the first queue element.
        ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
        EXPECT_EQ(Hex(Head().frame), c.frame);
        EXPECT_EQ(Head().frameLength, 8);
        // A reply is 3 head bytes (station, function, byte count), the payload and 2 CRC bytes.
        // Ten registers give 3 + 20 + 2 = 25, with the payload at offset 3.
        EXPECT_EQ(Head().replyLength, c.reply);
        EXPECT_EQ(Head().payloadOffset, c.offset);
        EXPECT_EQ(Head().payloadLength, c.payload);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesDone, 0);
    }
}

// Every field gets a value of its own, so one left out of the copy shows up, even those that have
// no influence on the frame, such as data on a read.
TEST_F(ReadRequestTest, CarriesAFullCopyOfTheEntry)
{
    RW_VAR var = Var("V", 100, 2);
    var.requestType = 4;
    var.requestId = 99;
    var.hostRef1 = 11;
    var.hostRef2 = 12;
    var.spare1 = 13;
    var.auxText = "screen 3";
    var.spare2 = 14;
    var.spare3 = 15;
    var.spare4 = 16;
    var.data = Bytes({1, 2});
    ReadRegister(&var);
    // Queuing the same entry twice shows that building appends to the queue and does not alter the
    // entry: both frames must be equal, and address and length are checked again at the end.
    ReadRegister(&var);
    ASSERT_EQ(PLC_driver.sendQueue.size(), 2);
    for (const Protocol &p : PLC_driver.sendQueue) {
        const RW_VAR &c = p.var;
        EXPECT_EQ(c.requestType, 4);
        EXPECT_EQ(c.requestId, 99);
        EXPECT_EQ(c.hostRef1 + c.hostRef2, 23);
        EXPECT_EQ(c.spare1, 13);
        EXPECT_EQ(c.auxText, QString("screen 3"));
        EXPECT_EQ(c.spare2, 14);
        EXPECT_EQ(c.spare3 + c.spare4, 31);
        EXPECT_EQ(c.data, var.data);
        // The OR is 0 only if all three extra words are 0.
        EXPECT_EQ(p.extra1 | p.extra2 | p.extra3, 0);
    }
    EXPECT_EQ(PLC_driver.sendQueue.at(0).frame, PLC_driver.sendQueue.at(1).frame);
    EXPECT_EQ(var.address, 100);
    EXPECT_EQ(var.length, 2);
}

// Each area's base address and table, seen through the frame: equal bases in
// the coil and register tables are told apart by the function code only.
TEST_F(ReadRequestTest, AreaMapThroughTheFrame)
{
    // The wire address is the area's base plus the entry's address: T 5 and TCV 5 both give 0x3C00
    // + 5 = 0x3C05, and function 0x01 or 0x03 tells them apart.
    struct Case { const char *area; int address; int function; int wire; };
    const Case cases[] = {
        { "X", 0, 0x01, 0x0000 },   { "AI", 0, 0x03, 0x0000 },
        { "T", 5, 0x01, 0x3C05 },   { "TCV", 5, 0x03, 0x3C05 },
        { "C", 8, 0x01, 0x4008 },   { "CCV", 8, 0x03, 0x4008 },
        { "S", 2047, 0x01, 0x77FF }, { "V", 100, 0x03, 0x0264 },
        { "Y", 0, 0x01, 0x0600 },   { "M", 3, 0x01, 0x0C03 },
        { "SM", 0, 0x01, 0x4200 },  { "AQ", 1, 0x03, 0x0101 },
        { "SV", 255, 0x03, 0x44FF },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        PLC_driver.sendQueue.clear();
        RW_VAR var = Var(c.area, c.address, 1);
        ReadRegister(&var);
        ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
        const QByteArray &f = Head().frame;
        EXPECT_EQ(static_cast<quint8>(f.at(1)), c.function);
        // The address travels high byte first. The casts matter because char may be signed: the
        // low byte of 0x44FF would otherwise become -1 and spoil the OR.
        EXPECT_EQ((static_cast<quint8>(f.at(2)) << 8) | static_cast<quint8>(f.at(3)), c.wire);
        // One byte of a bit area asks for 8 coils, one register for 1.
        EXPECT_EQ(static_cast<quint8>(f.at(5)), c.function == 0x01 ? 8 : 1);
    }
}

// Station 0 is the Modbus broadcast address, which no station answers. The frame is still
// complete, but the reply length is 0 instead of the 25 that the same read expects from station 1.
TEST_F(ReadRequestTest, BroadcastIsBuiltButAwaitsNothing)
{
    RW_VAR var = Var("V", 100, 10, 0);
    ReadRegister(&var);
    ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
    EXPECT_EQ(Head().frame, WithCrc(Bytes({0x00, 0x03, 0x02, 0x64, 0x00, 0x0A})));
    EXPECT_EQ(Head().frameLength, 8);
    EXPECT_EQ(Head().replyLength, 0);
    EXPECT_EQ(Head().payloadOffset, 0);
    EXPECT_EQ(Head().payloadLength, 0);
}

TEST_F(ReadRequestTest, NamesThatAreNoAreaQueueNothingAndLeaveComInfoAlone)
{
    // Area names must match exactly: case counts, blanks are not trimmed, and neither a prefix
    // ("TC", "A") nor a longer name ("SMM") is accepted.
    const char *names[] = { "x", "v", "tcv", " X", "X ", "XY", "Vx", "TC", "SMM", "", "A" };
    // Taken after SetUp, so the snapshot holds the presets 7 and 3 and a refusal that resets the
    // counters is noticed.
    ComInfo before = info;
    for (const char *name : names) {
        RW_VAR var = Var(name, 0, 1);
        ReadRegister(&var);
        EXPECT_TRUE(PLC_driver.sendQueue.isEmpty()) << '"' << name << '"';
    }
    EXPECT_EQ(memcmp(&before, &info, sizeof info), 0);
}

// Modbus allows 1..125 registers and 1..2000 coils in one read, and the
// addresses of the whole range must fit 16 bits.
TEST_F(ReadRequestTest, RefusesReadsTheProtocolCannotCarry)
{
    // Lengths of bit areas are in bytes: M 250 is 2000 coils, 251 is 2008. S at 0xFFF8 - 0x7000
    // starts at wire address 0xFFF8 and its 8 coils end exactly at 0xFFFF; one address further no
    // longer fits. For V 0x7FFFFFFF even base plus address exceeds a 32-bit int, and it must still
    // be refused.
    struct Case { const char *area; int address, length; bool sent; };
    const Case cases[] = {
        { "V", 0, 0, false },        { "M", 0, 0, false },
        { "V", 0, -1, false },       { "V", -1, 1, false },
        { "V", 0, 125, true },       { "V", 0, 126, false },
        { "M", 0, 250, true },       { "M", 0, 251, false },
        { "SV", 0xFFFF - 0x4400, 1, true }, { "SV", 0xFFFF - 0x4400, 2, false },
        { "SV", 0xFFFF - 0x4400 + 1, 1, false },
        { "S", 0xFFF8 - 0x7000, 1, true },  { "S", 0xFFF8 - 0x7000 + 1, 1, false },
        { "V", 0x7FFFFFFF, 1, false },
    };
    for (const Case &c : cases) {
        PLC_driver.sendQueue.clear();
        // A case that is sent leaves 1 here, so the preset is renewed before the next refusal is
        // judged.
        info.framesExpected = 7;
        RW_VAR var = Var(c.area, c.address, c.length);
        ReadRegister(&var);
        EXPECT_EQ(PLC_driver.sendQueue.size(), c.sent ? 1 : 0) << c.area << ' ' << c.address << ' ' << c.length;
        if (!c.sent) {
            EXPECT_EQ(info.framesExpected, 7);
        }
    }
}

TEST_F(ReadRequestTest, ABitReadStartsAtItsOwnBitUnaligned)
{
    // Coil 3 goes out as 0x0C03, not rounded down to the byte boundary 0x0C00, and 2 bytes ask for
    // 0x10 coils.
    RW_VAR var = Var("M", 3, 2);
    ReadRegister(&var);
    ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
    EXPECT_EQ(Head().frame, WithCrc(Bytes({0x01, 0x01, 0x0C, 0x03, 0x00, 0x10})));
}
