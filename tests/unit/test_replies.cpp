// Judging a reply against the request on the line: the return code, and what
// reaches the mirror.
#include "fixture.h"
#include "reply_check.h"
#include "request_building.h"

namespace {

class ReplyTest : public DriverTest
{
protected:
    // A read of V 100..101 (reply of 9 bytes) on the line, for host request type t.
    void ReadOnTheLine(int type, int station = 1)
    {
        PLC_driver.sendQueue.clear();
        RW_VAR var = Var("V", 100, 2, station);
        var.requestType = type;
        ReadRegister(&var);
        ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
    }

    static int Judge(QByteArray reply) { return DealDataOfLocalArea(&reply, reply.size()); }

    static QByteArray GoodReply(int station = 1)
    {
        return ReadReply(station, 0x03, Bytes({0x12, 0x34, 0xAB, 0xCD}));
    }

    static bool Stored() { return PLC_driver.localV[100] == 0x1234 && PLC_driver.localV[101] == 0xABCD; }
    static bool Untouched() { return PLC_driver.localV[100] == 0 && PLC_driver.localV[101] == 0; }
};

} // namespace

TEST_F(ReplyTest, AGoodReadReplyIsStored)
{
    ReadOnTheLine(3);
    EXPECT_EQ(Judge(GoodReply()), 1);
    EXPECT_TRUE(Stored());
}

TEST_F(ReplyTest, FailuresGiveTheirFamilyCodeAndStoreNothing)
{
    QByteArray badCrc = GoodReply();
    badCrc[8] = static_cast<char>(badCrc.at(8) ^ 0x01);
    QByteArray badCrcLow = GoodReply();
    badCrcLow[7] = static_cast<char>(badCrcLow.at(7) ^ 0x80);
    QByteArray badData = GoodReply();
    badData[4] = 0x35;
    QByteArray exception = WithCrc(Bytes({0x01, 0x83, 0x02}));

    struct Case { const char *what; QByteArray reply; int base; };
    const Case cases[] = {
        { "wrong last byte", badCrc, 11 },
        { "wrong CRC low byte", badCrcLow, 11 },
        { "data changed on the way", badData, 11 },
        { "one byte short", GoodReply().left(8), 71 },
        { "one byte too many", GoodReply() + '\0', 71 },
        { "exception reply", exception, 71 },
        { "nothing", QByteArray(), 41 },
    };
    // t is requestType when it lies in 1..11; cyclic reads (0) and others get the base.
    const int types[] = { 0, 1, 3, 11, 12, -1 };
    for (const Case &c : cases) {
        for (int t : types) {
            ReadOnTheLine(t);
            const int member = (t >= 1 && t <= 11) ? t : 0;
            EXPECT_EQ(Judge(c.reply), c.base + member) << c.what << ", type " << t;
            EXPECT_TRUE(Untouched()) << c.what;
        }
    }
}

// Right length, sound CRC, but not an answer to this request: on a shared line
// a late reply from the station polled before, or a coil reply, must not land
// in this request's mirror.
TEST_F(ReplyTest, AReplyForAnotherStationOrFunctionFailsTheCheck)
{
    struct Case { const char *what; QByteArray reply; };
    const Case cases[] = {
        { "another station", GoodReply(7) },
        { "the broadcast station", GoodReply(0) },
        { "another function", ReadReply(1, 0x01, Bytes({0x12, 0x34, 0xAB, 0xCD})) },
        { "a write's function", ReadReply(1, 0x10, Bytes({0x12, 0x34, 0xAB, 0xCD})) },
    };
    for (const Case &c : cases) {
        for (int t : { 0, 5 }) {
            ReadOnTheLine(t);
            EXPECT_EQ(Judge(c.reply), 11 + t) << c.what;
            EXPECT_TRUE(Untouched()) << c.what;
        }
    }
}

// Right length and CRC, but a byte count that does not match: not a reply to
// this read, so it must not reach the mirror.
TEST_F(ReplyTest, AReadReplyWhoseByteCountDisagreesFailsTheCheck)
{
    struct Case { const char *what; const char *area; int length, replyLength, function, count; };
    const Case cases[] = {
        { "three registers, count 8", "V", 3, 11, 0x03, 0x08 },
        { "three registers, count 4", "V", 3, 11, 0x03, 0x04 },
        { "three registers, count 0", "V", 3, 11, 0x03, 0x00 },
        { "two coil bytes, count 3", "Y", 2, 7, 0x01, 0x03 },
        { "two coil bytes, count 1", "Y", 2, 7, 0x01, 0x01 },
    };
    for (const Case &c : cases) {
        for (int t : { 0, 4 }) {
            PLC_driver.sendQueue.clear();
            RW_VAR var = Var(c.area, 0, c.length);
            var.requestType = t;
            ReadRegister(&var);
            ASSERT_EQ(PLC_driver.sendQueue.first().replyLength, c.replyLength) << c.what;
            QByteArray body = Bytes({0x01, c.function, c.count});
            body.append(QByteArray(c.replyLength - 5, static_cast<char>(0x5A)));
            EXPECT_EQ(Judge(WithCrc(body)), 11 + t) << c.what;
            EXPECT_EQ(PLC_driver.localV[0] | PLC_driver.localV[1] | PLC_driver.localV[2], 0) << c.what;
            EXPECT_EQ(PLC_driver.localY[0] | PLC_driver.localY[1], 0) << c.what;
        }
    }
}

TEST_F(ReplyTest, AnAcknowledgementFromAnotherStationFailsTheCheck)
{
    RW_VAR write = Var("V", 100, 1, 3);
    write.rwMode = 1;
    write.data = Bytes({0x34, 0x12});
    WriteAnalog(&write);
    QByteArray echo = PLC_driver.sendQueue.first().frame;
    echo[0] = 4;
    EXPECT_EQ(Judge(WithCrc(echo.left(6))), 11);
}

// A late acknowledgement of another write to the same station has the same
// length, station and function: the echoed address and value (0x05, 0x06) or
// quantity (0x10) tell it apart.
TEST_F(ReplyTest, AnAcknowledgementOfAnotherWriteFailsTheCheck)
{
    struct Case
    {
        const char *what;
        const char *area;
        int length;
        int byte;  // of the acknowledgement that differs
        int flip;
    };
    const Case cases[] = {
        { "0x05, another coil", "Y", 1, 3, 0x01 },
        { "0x05, the coil switched off", "Y", 1, 4, 0xFF },  // FF 00 -> 00 00
        { "0x06, another address", "V", 1, 3, 0x01 },
        { "0x06, another value", "V", 1, 5, 0x01 },
        { "0x10, another address", "V", 2, 2, 0x01 },
        { "0x10, another quantity", "V", 2, 5, 0x01 },
    };
    for (const Case &c : cases) {
        PLC_driver.sendQueue.clear();
        RW_VAR write = Var(c.area, 100, c.length);
        write.rwMode = 1;
        write.data = c.area[0] == 'Y' ? Bytes({0x01}) : Bytes({0x34, 0x12, 0x78, 0x56});
        WriteRegister(&write);
        ASSERT_EQ(PLC_driver.sendQueue.size(), 1) << c.what;
        const QByteArray own = WithCrc(PLC_driver.sendQueue.first().frame.left(6));
        QByteArray other = own.left(6);
        other[c.byte] = static_cast<char>(other.at(c.byte) ^ c.flip);
        EXPECT_EQ(Judge(WithCrc(other)), 11) << c.what;
        EXPECT_EQ(Judge(own), 1) << c.what;
    }
}

TEST_F(ReplyTest, AWriteAcknowledgementStoresNothing)
{
    RW_VAR write = Var("V", 100, 1);
    write.rwMode = 1;
    write.data = Bytes({0x34, 0x12});
    WriteAnalog(&write);
    ASSERT_EQ(PLC_driver.sendQueue.first().replyLength, 8);
    EXPECT_EQ(Judge(PLC_driver.sendQueue.first().frame), 1);  // 0x06 is answered by its echo
    EXPECT_TRUE(Untouched());
}

TEST_F(ReplyTest, ABroadcastIsAnsweredBySilence)
{
    ReadOnTheLine(2, 0);
    EXPECT_EQ(Judge(QByteArray()), 1);
    EXPECT_TRUE(Untouched());
    // Anything that does come back is not what a broadcast awaits.
    EXPECT_EQ(Judge(GoodReply(0)), 71 + 2);
    EXPECT_TRUE(Untouched());
}

TEST_F(ReplyTest, AnEntryNeitherReadNorWriteFailsTheCheck)
{
    ReadOnTheLine(4);
    PLC_driver.sendQueue.first().var.rwMode = 2;
    EXPECT_EQ(Judge(GoodReply()), 11 + 4);
    EXPECT_TRUE(Untouched());
}

TEST_F(ReplyTest, ReplyLengthMinusOneAcceptsAnyLength)
{
    ReadOnTheLine(0);
    PLC_driver.sendQueue.first().replyLength = -1;
    EXPECT_EQ(Judge(ReadReply(1, 0x03, Bytes({0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}))), 1);
    EXPECT_TRUE(Stored());
    EXPECT_EQ(Judge(QByteArray()), 41);
    EXPECT_EQ(Judge(Bytes({0x01})), 11);
    // Whatever its length, an exception is never the answer.
    PLC_driver.localV[100] = 0;
    EXPECT_EQ(Judge(WithCrc(Bytes({0x01, 0x83, 0x02}))), 11);
    EXPECT_EQ(PLC_driver.localV[100], 0);
}

// The length handed in may claim more than the reply holds.
TEST_F(ReplyTest, ALengthBeyondTheReplyFailsTheCheck)
{
    ReadOnTheLine(0);
    QByteArray shortReply = GoodReply().left(5);
    EXPECT_EQ(DealDataOfLocalArea(&shortReply, 9), 11);
    EXPECT_TRUE(Untouched());
}

TEST_F(ReplyTest, DataComJudgesTheHeadAndFinishesItOnAGoodReply)
{
    RW_VAR var = Var("V", 100, 2);
    AddListReadVar(&var);
    ASSERT_NE(ComCommunication(), nullptr);
    QByteArray bad = GoodReply().left(8);
    EXPECT_EQ(DataCom(&bad), LN_DATACOM_RETRY);  // retried: the frame stays on the line
    EXPECT_EQ(PLC_driver.sendQueue.size(), 1);
    EXPECT_TRUE(Untouched());
    QByteArray good = GoodReply();
    EXPECT_EQ(DataCom(&good), LN_DATACOM_GOOD);
    EXPECT_TRUE(PLC_driver.sendQueue.isEmpty());
    EXPECT_TRUE(Stored());
}
