// Judging a reply against the request on the line: the return code, and what
// reaches the mirror.
#include "fixture.h"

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

// The frame's station byte is what went out: station 257 is sent as 1.
TEST_F(ReplyTest, TheStationIsComparedAsItWentOut)
{
    ReadOnTheLine(0, 257);
    EXPECT_EQ(Judge(GoodReply(1)), 1);
    EXPECT_TRUE(Stored());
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

TEST_F(ReplyTest, AWriteAcknowledgementStoresNothing)
{
    RW_VAR write = Var("V", 100, 1);
    write.rwMode = 1;
    write.data = Bytes({0x34, 0x12});
    WriteAnalog(&write);  // the builder alone: WriteRegister would also write the mirror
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
    EXPECT_EQ(DataCom(&bad), 0);  // retried: the frame stays on the line
    EXPECT_EQ(PLC_driver.sendQueue.size(), 1);
    EXPECT_TRUE(Untouched());
    QByteArray good = GoodReply();
    EXPECT_EQ(DataCom(&good), 1);
    EXPECT_TRUE(PLC_driver.sendQueue.isEmpty());
    EXPECT_TRUE(Stored());
}
