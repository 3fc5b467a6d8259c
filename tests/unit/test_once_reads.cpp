// One-shot reads: normalising, cutting, the duplicate test and the trip through the cycle.
#include "cycle.h"
#include "fixture.h"
#include "request_building.h"

#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<int, int>> Spans;

Spans OnceSpans()
{
    Spans out;
    for (const RW_VAR &v : PLC_driver.onceList)
        out.push_back(std::make_pair(v.address, v.length));
    return out;
}

RW_VAR Request(const char *area, int address, int length, int type = 3, int id = 7, int station = 1)
{
    RW_VAR v = Var(area, address, length, station);
    v.requestType = type;
    v.requestId = id;
    return v;
}

} // namespace

TEST_F(DriverTest, OnceReadsAreWidenedAndCut)
{
    struct Case { const char *area; int address, length; Spans pieces; };
    const Case cases[] = {
        {"M", 5, 1, {{0, 1}}},
        {"M", 6, 4, {{0, 2}}},
        {"M", 0, 8, {{0, 2}}},  // ending on a byte boundary reads one byte more
        {"X", 0, 200, {{0, 10}, {80, 10}, {160, 6}}},
        {"V", 100, 25, {{100, 10}, {110, 10}, {120, 5}}},
        {"AI", 3, 20, {{3, 10}, {13, 10}}},
        {"SM", 8, 0, {{8, 1}}},
        {"V", 4, 0, {}},
        // Clipped to the area's mirror: the extra byte must not leave the area.
        {"X", 1000, 24, {{1000, 3}}},
        {"X", 1020, 100, {{1016, 1}}},
        {"V", 14840, 100, {{14840, 8}}},
    };
    for (const Case &c : cases) {
        PLC_driver.onceList.clear();
        PLC_driver.onceList.append(Request("V", 500, 1, 9, 9));
        RW_VAR req = Request(c.area, c.address, c.length);
        req.spare3 = 5;
        req.spare4 = 6;
        req.auxText = QString::fromLatin1("carried");
        EXPECT_EQ(AddListOnceReadVar(&req), static_cast<int>(c.pieces.size()) + 1) << c.area << c.address;
        const Spans queued = OnceSpans();
        EXPECT_EQ(Spans(queued.begin() + 1, queued.end()), c.pieces) << c.area << " " << c.address;
        for (const RW_VAR &p : PLC_driver.onceList.mid(1)) {
            EXPECT_EQ(p.requestType, 3);
            EXPECT_EQ(p.requestId, 7);
            EXPECT_EQ(p.auxText, QString::fromLatin1("carried"));
            EXPECT_EQ(p.spare3 | p.spare4, 0);
        }
        if (!c.pieces.empty()) {
            EXPECT_EQ(std::make_pair(req.address, req.length), c.pieces.back());
        }
    }
}

TEST_F(DriverTest, OnceReadWaitingIsNotQueuedTwice)
{
    RW_VAR first = Request("X", 0, 200);
    EXPECT_EQ(AddListOnceReadVar(&first), 3);
    RW_VAR again = Request("X", 0, 200);
    EXPECT_EQ(AddListOnceReadVar(&again), 3);
    // Overlapping pieces of another length are other requests.
    RW_VAR longer = Request("X", 0, 208);
    EXPECT_EQ(AddListOnceReadVar(&longer), 4);
    RW_VAR otherId = Request("X", 0, 200, 3, 8);
    EXPECT_EQ(AddListOnceReadVar(&otherId), 7);
    RW_VAR otherType = Request("X", 0, 200, 4, 7);
    EXPECT_EQ(AddListOnceReadVar(&otherType), 10);
    EXPECT_EQ(OnceSpans(), Spans({{0, 10}, {80, 10}, {160, 6}, {160, 7}, {0, 10}, {80, 10}, {160, 6},
                                  {0, 10}, {80, 10}, {160, 6}}));
}

TEST_F(DriverTest, OnceReadStationFollowsTheMode)
{
    info.defaultStation = 3;
    RW_VAR single = Request("V", 0, 1, 1, 1, 5);
    AddListOnceReadVar(&single);
    EXPECT_EQ(single.station, 3);
    info.multiStation = 1;
    RW_VAR multi = Request("V", 0, 1, 1, 1, 5);
    AddListOnceReadVar(&multi);
    EXPECT_EQ(multi.station, 5);
    ASSERT_EQ(PLC_driver.onceList.size(), 2);
    EXPECT_EQ(PLC_driver.onceList.at(0).station, 3);
    EXPECT_EQ(PLC_driver.onceList.at(1).station, 5);
}

// Requests no frame could carry are refused whole and leave the record as it was.
TEST_F(DriverTest, OnceReadRefusals)
{
    PLC_driver.onceList.append(Request("V", 0, 1, 9, 9));
    const RW_VAR cases[] = {
        Request("V", -1, 1, 1, 1, 5), Request("M", -8, 8, 1, 1, 5), Request("x", 0, 1, 1, 1, 5),
        Request("", 0, 1, 1, 1, 5),  Request("V", 0, -1, 1, 1, 5), Request("M", 16, -40, 1, 1, 5),
        Request("V", INT_MAX - 5, 100, 1, 1, 5), Request("M", INT_MAX - 7, 400, 1, 1, 5),
        Request("V", 14848, 1, 1, 1, 5), Request("X", 1024, 8, 1, 1, 5),
    };
    for (const RW_VAR &c : cases) {
        RW_VAR req = c;
        req.spare3 = 4;
        EXPECT_EQ(AddListOnceReadVar(&req), 0) << req.areaName.toStdString() << " " << req.address;
        EXPECT_EQ(req.station, 5);
        EXPECT_EQ(req.address, c.address);
        EXPECT_EQ(req.length, c.length);
        EXPECT_EQ(req.spare3, 4);
    }
    EXPECT_EQ(AddListOnceReadVar(0), 0);
    RW_VAR req = Request("V", 0, 1);
    PLC_driver.comInfo = 0;
    EXPECT_EQ(AddListOnceReadVar(&req), 0);
    EXPECT_EQ(PLC_driver.onceList.size(), 1);
}

// A host waits for a request's callback: a request the list cannot take whole
// is refused whole, or the host would wait for pieces that were never queued.
TEST_F(DriverTest, AOnceReadThatDoesNotFitWholeIsRefusedWhole)
{
    for (int i = 0; i < 1022; ++i)
        PLC_driver.onceList.append(Request("V", 1000 + i, 1, 9, i));
    RW_VAR three = Request("V", 100, 25);
    EXPECT_EQ(AddListOnceReadVar(&three), 0);
    EXPECT_EQ(PLC_driver.onceList.size(), 1022);
    EXPECT_EQ(std::make_pair(three.address, three.length), std::make_pair(120, 5)) << "holds its last piece";

    RW_VAR two = Request("V", 100, 20);
    EXPECT_EQ(AddListOnceReadVar(&two), 1024);
    EXPECT_EQ(OnceSpans().back(), std::make_pair(110, 10));
    RW_VAR more = Request("AI", 0, 1);
    EXPECT_EQ(AddListOnceReadVar(&more), 0);
    EXPECT_EQ(PLC_driver.onceList.size(), 1024);
}

// Pieces already waiting are not new: they need no room.
TEST_F(DriverTest, OnlyNewPiecesNeedRoomInTheOnceList)
{
    for (int i = 0; i < 1023; ++i)
        PLC_driver.onceList.append(Request("V", 1000 + i, 1, 9, i));
    PLC_driver.onceList.append(Request("V", 100, 10));
    RW_VAR waiting = Request("V", 100, 10);
    EXPECT_EQ(AddListOnceReadVar(&waiting), 1024) << "nothing new: the request is in the list";

    PLC_driver.onceList.removeFirst();
    RW_VAR twoPieces = Request("V", 100, 20);
    EXPECT_EQ(AddListOnceReadVar(&twoPieces), 1024) << "one waits, one fits";
    EXPECT_EQ(OnceSpans().back(), std::make_pair(110, 10));
}

// A request far longer than the list can hold is refused at once, holding its
// last piece (the last register of the area's mirror).
TEST_F(DriverTest, AHugeOnceReadIsRefused)
{
    info.maxBlockLength = 1;
    RW_VAR req = Request("V", 0, INT_MAX);
    EXPECT_EQ(AddListOnceReadVar(&req), 0);
    EXPECT_TRUE(PLC_driver.onceList.isEmpty());
    EXPECT_EQ(std::make_pair(req.address, req.length), std::make_pair(14847, 1));
}

TEST_F(DriverTest, OnceReadPiecesFitOneRequest)
{
    struct Case { int blockLength; const char *area; int address, length; Spans pieces; };
    const Case cases[] = {
        {1000, "M", 0, 2400, {{0, 250}, {2000, 51}}},
        {1000, "V", 0, 300, {{0, 125}, {125, 125}, {250, 50}}},
        {0, "V", 7, 2, {{7, 1}, {8, 1}}},
        {-4, "M", 3, 9, {{0, 1}, {8, 1}}},
    };
    for (const Case &c : cases) {
        PLC_driver.onceList.clear();
        info.maxBlockLength = c.blockLength;
        RW_VAR req = Request(c.area, c.address, c.length);
        AddListOnceReadVar(&req);
        EXPECT_EQ(OnceSpans(), c.pieces) << c.blockLength << c.area;
        for (RW_VAR &piece : PLC_driver.onceList) {
            PLC_driver.sendQueue.clear();
            ReadRegister(&piece);
            EXPECT_EQ(PLC_driver.sendQueue.size(), 1);
        }
        PLC_driver.sendQueue.clear();
    }
}

// The host hears of a request once, when its last piece has been answered.
TEST_F(DriverTest, OnceReadCutIntoPiecesCallsBackOnce)
{
    RW_VAR req = Request("X", 0, 200, 5, 61);
    ASSERT_EQ(AddListOnceReadVar(&req), 3);
    std::vector<int> coils;
    for (int i = 0; i < 3; ++i) {
        Protocol *p = ComCommunication();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->frame.at(1), 0x01);
        const int quantity = (static_cast<unsigned char>(p->frame.at(4)) << 8) | static_cast<unsigned char>(p->frame.at(5));
        coils.push_back(quantity);
        EXPECT_TRUE(Callbacks().empty());
        QByteArray reply = ReadReply(1, 0x01, QByteArray(quantity / 8, static_cast<char>(0xA5)));
        EXPECT_EQ(DataCom(&reply), LN_DATACOM_GOOD);
    }
    EXPECT_EQ(coils, std::vector<int>({80, 80, 48}));
    EXPECT_EQ(Callbacks(), std::vector<CallbackRecord>({ CallbackRecord{ 42, 5, 61, LN_STATUS_COMPLETED } }));
    EXPECT_TRUE(PLC_driver.onceList.isEmpty());
    EXPECT_EQ(PLC_driver.localX[25], 0xA5);

    // Once served, the same request is queued anew.
    RW_VAR again = Request("X", 0, 200, 5, 61);
    EXPECT_EQ(AddListOnceReadVar(&again), 3);
}

// rwMode 1 on a read asks for an acknowledgement only: the register reply is
// good, but nothing of it is stored and the host hears of a completed request.
TEST_F(DriverTest, AOnceReadWithRwModeOneIsABareAcknowledgement)
{
    RW_VAR req = Request("V", 100, 2, 6, 31);
    req.rwMode = 1;
    ASSERT_EQ(AddListOnceReadVar(&req), 1);
    Protocol *p = ComCommunication();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Hex(p->frame.left(6)), "010302640002");
    QByteArray reply = ReadReply(1, 0x03, Bytes({0x12, 0x34, 0xAB, 0xCD}));
    ASSERT_EQ(reply.size(), 9);
    EXPECT_EQ(DataCom(&reply), LN_DATACOM_GOOD);
    EXPECT_EQ(PLC_driver.localV[100] | PLC_driver.localV[101], 0);
    EXPECT_EQ(Callbacks(), std::vector<CallbackRecord>({ CallbackRecord{ 42, 6, 31, LN_STATUS_COMPLETED } }));
    EXPECT_TRUE(PLC_driver.onceList.isEmpty());
}
