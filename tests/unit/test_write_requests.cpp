// Write requests: one write record becomes one queued 0x05, 0x06 or 0x10 frame,
// and the builder leaves the mirror alone.
#include "fixture.h"
#include "request_building.h"

#include <string.h>

namespace {

// Shared base of the write tests: Write makes a record, WriteRegister or WriteAnalog turns it into
// a queue entry, and Head or FrameOf reads the result.
class WriteRequestTest : public DriverTest
{
protected:
    void SetUp() override
    {
        // Runs before the presets so that they are what the builder finds.
        DriverTest::SetUp();
        info.framesExpected = 7;
        info.framesDone = 3;
    }

    // Static, with the data passed in, so that case tables can hold finished records. rwMode 1
    // marks the record as a write; data holds each register low byte first.
    static RW_VAR Write(const char *area, int address, int length, const QByteArray &data, int station = 1)
    {
        RW_VAR v = Var(area, address, length, station);
        v.rwMode = 1;
        v.data = data;
        return v;
    }

    // Valid only while a frame is queued.
    const Protocol &Head() const { return PLC_driver.sendQueue.first(); }

    // The frame WriteRegister queues for the record, or "" when none.
    static std::string FrameOf(RW_VAR var)
    {
        // Emptied first so that the frame returned belongs to this record and a refusal gives ""
        // rather than an earlier frame.
        PLC_driver.sendQueue.clear();
        WriteRegister(&var);
        return PLC_driver.sendQueue.isEmpty() ? std::string() : Hex(PLC_driver.sendQueue.first().frame);
    }
};

} // namespace

TEST_F(WriteRequestTest, WorkedFramesByteForByte)
{
    // V 10 is wire address 0x0200 + 10 = 0x020A, and the data bytes 34 12 go out high byte first
    // as 1234. One register uses 0x06, two use 0x10 with 7 head bytes, 4 data bytes and 2 CRC
    // bytes, 13 in all. The acknowledgement has 8 bytes for each function, but none is awaited
    // from station 0.
    struct Case { RW_VAR var; const char *frame; int frameLength, replyLength; };
    const Case cases[] = {
        { Write("Y", 5, 1, Bytes({0x01})), "01050605FF009CB3", 8, 8 },
        { Write("Y", 5, 1, Bytes({0x00})), "010506050000DD43", 8, 8 },
        { Write("V", 10, 1, Bytes({0x34, 0x12})), "0106020A1234A507", 8, 8 },
        { Write("V", 10, 2, Bytes({0x34, 0x12, 0x78, 0x56})), "0110020A00020412345678" "1184", 13, 8 },
        { Write("V", 10, 1, Bytes({0x01, 0x00}), 0), "0006020A00016861", 8, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        PLC_driver.sendQueue.clear();
        info.framesExpected = 7;
        info.framesDone = 3;
        // WriteRegister takes a pointer to a modifiable record, so it gets a copy and the table
        // entry stays fit for comparison.
        RW_VAR var = c.var;
        WriteRegister(&var);
        ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
        EXPECT_EQ(Hex(Head().frame), c.frame);
        EXPECT_EQ(Head().frameLength, c.frameLength);
        EXPECT_EQ(Head().replyLength, c.replyLength);
        EXPECT_EQ(Head().payloadOffset, 0);
        EXPECT_EQ(Head().payloadLength, 0);
        // The queued record keeps the host's byte order; only the frame has the bytes swapped.
        EXPECT_EQ(Head().var.data, c.var.data);
        EXPECT_EQ(Head().var.rwMode, 1);
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesDone, 0);
    }
}

TEST_F(WriteRequestTest, OnlyTheByteValueOneSwitchesACoilOn)
{
    struct Case { QByteArray data; int length; const char *value; };
    const Case cases[] = {
        { Bytes({1}), 1, "FF00" }, { Bytes({0}), 1, "0000" }, { Bytes({2}), 1, "0000" },
        { Bytes({0xFF}), 1, "0000" }, { QByteArray(), 1, "0000" },
        { Bytes({0, 1}), 1, "0000" },  // only byte 0 counts
        { Bytes({1}), 8, "FF00" },     // still one coil, whatever the length
    };
    for (const Case &c : cases) {
        const std::string frame = FrameOf(Write("M", 0, c.length, c.data));
        // 16 hex digits are the 8 bytes of a 0x05 frame. Checking this first keeps substr within
        // the string.
        ASSERT_EQ(frame.size(), 16u) << Hex(c.data);
        // Digits 0 to 7 are station, function and address; the 4 after them are the coil value.
        EXPECT_EQ(frame.substr(0, 8), "01050C00");
        EXPECT_EQ(frame.substr(8, 4), c.value) << Hex(c.data);
    }
}

TEST_F(WriteRequestTest, AreaMapThroughTheFrame)
{
    // The first 8 hex digits show function and address together: T 5 and TCV 5 share 0x3C05 but
    // use 0x05 and 0x06. The data 1, 0 suits both kinds, switching a coil on or writing register
    // value 1.
    struct Case { const char *area; int address; const char *head; };
    const Case cases[] = {
        { "Y", 0, "01050600" },  { "M", 16, "01050C10" }, { "T", 5, "01053C05" },
        { "C", 1, "01054001" },  { "SM", 2, "01054202" }, { "S", 2047, "010577FF" },
        { "AQ", 0, "01060100" }, { "V", 100, "01060264" }, { "TCV", 5, "01063C05" },
        { "CCV", 3, "01064003" }, { "SV", 4, "01064404" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(FrameOf(Write(c.area, c.address, 1, Bytes({1, 0}))).substr(0, 8), c.head) << c.area;
}

TEST_F(WriteRequestTest, InputsAndNamesThatAreNoAreaGetNoFrame)
{
    // X and AI are areas that can be read, but they are inputs, so a write to them is refused just
    // like an unknown name.
    const char *names[] = { "X", "AI", "y", "v", " V", "V ", "VV", "", "TC" };
    const ComInfo before = info;
    for (const char *name : names) {
        RW_VAR var = Write(name, 0, 1, Bytes({1, 0}));
        WriteRegister(&var);
        EXPECT_TRUE(PLC_driver.sendQueue.isEmpty()) << '"' << name << '"';
    }
    // A refused write must leave the whole record as it was, including the presets 7 and 3.
    EXPECT_EQ(memcmp(&before, &info, sizeof info), 0);
}

// 0x10 carries 1..123 registers (its byte count is one byte, 2n <= 246), and
// Modbus forbids quantity 0; a record outside that gets no frame.
TEST_F(WriteRequestTest, RefusesWordWritesTheProtocolCannotCarry)
{
    struct Case { int address, length; bool sent; };
    const Case cases[] = {
        { 0, 0, false }, { 0, -1, false }, { 0, 123, true }, { 0, 124, false }, { 0, 200, false },
        { -1, 1, false }, { 0xFFFF - 0x200, 1, true }, { 0xFFFF - 0x200, 2, false },
    };
    for (const Case &c : cases) {
        PLC_driver.sendQueue.clear();
        // Two bytes per register, and at least 2 so that length -1 does not give a negative size.
        // With enough data in each case, a refusal can only come from the address or the length.
        RW_VAR var = Write("V", c.address, c.length, QByteArray(2 * qMax(c.length, 1), 0x11));
        WriteAnalog(&var);
        EXPECT_EQ(PLC_driver.sendQueue.size(), c.sent ? 1 : 0) << c.address << ' ' << c.length;
    }
    PLC_driver.sendQueue.clear();
    RW_VAR longest = Write("V", 0, 123, QByteArray(246, 0x11));
    WriteAnalog(&longest);
    ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
    // 7 head bytes + 246 data bytes + 2 CRC bytes. The head ends in 007B (123 registers) and F6
    // (246 bytes).
    EXPECT_EQ(Head().frameLength, 255);
    EXPECT_EQ(Hex(Head().frame.left(7)), "01100200007BF6");
}

TEST_F(WriteRequestTest, RefusesACoilWhoseWireAddressLeaves16Bits)
{
    // A write touches one coil, so the last usable wire address is 0xFFFF, not 0xFFF8 as for a
    // read of 8 coils.
    EXPECT_FALSE(FrameOf(Write("S", 0xFFFF - 0x7000, 1, Bytes({1}))).empty());
    EXPECT_TRUE(FrameOf(Write("S", 0xFFFF - 0x7000 + 1, 1, Bytes({1}))).empty());
    // 0x0C00 - 1 = 0x0BFF would fit 16 bits, so a negative address has to be refused for its own
    // sake and not only by the range of the sum.
    EXPECT_TRUE(FrameOf(Write("M", -1, 1, Bytes({1}))).empty());
}

// A record the host queued itself may carry fewer bytes than its registers need.
TEST_F(WriteRequestTest, MissingDataBytesGoOutAsZero)
{
    // Data fills registers from the low byte up: a lone 0x34 becomes 0x0034. With 3 bytes for 3
    // registers the values are 0x1234, 0x0078 and 0x0000, and the byte count stays 6.
    struct Case { int length; QByteArray data; QByteArray body; };
    const Case cases[] = {
        { 1, QByteArray(), Bytes({0x01, 0x06, 0x02, 0x0A, 0x00, 0x00}) },
        { 1, Bytes({0x34}), Bytes({0x01, 0x06, 0x02, 0x0A, 0x00, 0x34}) },
        { 3, Bytes({0x34, 0x12, 0x78}),
          Bytes({0x01, 0x10, 0x02, 0x0A, 0x00, 0x03, 0x06, 0x12, 0x34, 0x00, 0x78, 0x00, 0x00}) },
    };
    for (const Case &c : cases)
        EXPECT_EQ(FrameOf(Write("V", 10, c.length, c.data)), Hex(WithCrc(c.body))) << Hex(c.data);
}

// Covers a word write and a coil write while the link is up: both frames are queued, yet the
// mirror still holds zeros.
TEST_F(WriteRequestTest, TheBuilderLeavesTheMirrorAlone)
{
    RW_VAR word = Write("V", 10, 2, Bytes({0x34, 0x12, 0x78, 0x56}));
    RW_VAR bit = Write("Y", 5, 1, Bytes({1}));
    ASSERT_FALSE(PLC_driver.linkDown);
    WriteRegister(&word);
    WriteRegister(&bit);
    EXPECT_EQ(PLC_driver.sendQueue.size(), 2);
    EXPECT_EQ(PLC_driver.localV[10] | PLC_driver.localV[11], 0);
    EXPECT_EQ(PLC_driver.localY[0], 0);
}
