// The mirror: bit and word primitives on the fixed arrays, storing read
// replies in both modes, and the per-station cache's find-or-create.
#include "area_map.h"
#include "fixture.h"
#include "mirror.h"
#include "request_building.h"

#include <string.h>

namespace {

// The helpers drive the mirror through the request path: a request built by ReadRegister waits on
// sendQueue, and SaveToLocalDataErea works out from it where the reply's bytes belong.
class MirrorTest : public DriverTest
{
protected:
    // Queues the read of `var` as the request on the line and stores `data` as its reply.
    void StoreReply(RW_VAR var, const QByteArray &data)
    {
        // SaveToLocalDataErea is given only the reply, so the request describing it must be on the
        // queue. Clearing first keeps an earlier call's request from being taken for this one.
        PLC_driver.sendQueue.clear();
        ReadRegister(&var);
        // A fatal assertion in a helper returns from the helper only; the calling test runs on.
        ASSERT_EQ(PLC_driver.sendQueue.size(), 1);
        // Bit areas are answered by function 1 with packed bits, the others by function 3 with two
        // bytes per register.
        const int function = IsBitArea(FindArea(var.areaName)) ? 0x01 : 0x03;
        QByteArray reply = ReadReply(var.station, function, data);
        SaveToLocalDataErea(&reply);
    }

    // Scans the list itself instead of asking extendIndex, so a wrong index cannot hide a
    // misplaced record. The text "missing" differs from every value the tests expect.
    static QByteArray ValueOf(int station, const char *area, int address)
    {
        for (const EXTENDVAR &r : PLC_driver.extendList)
            if (r.station == station && r.areaName == QLatin1String(area) && r.address == address)
                return r.value;
        return "missing";
    }

    // Every record is found again at its own position, and nothing is added.
    static void ExpectIndexMatchesList()
    {
        // Taken before the lookups, because FindOrCreateExtend appends on a miss; a key absent
        // from the index would show as a longer list at the end.
        const int size = PLC_driver.extendList.size();
        EXPECT_EQ(PLC_driver.extendIndex.size(), size);
        for (int i = 0; i < size; ++i) {
            // A copy, not a reference: a lookup that misses appends to the list and may move its
            // elements.
            const EXTENDVAR r = PLC_driver.extendList.at(i);
            EXPECT_EQ(FindOrCreateExtend(r.station, *FindArea(r.areaName), r.address), i);
        }
        EXPECT_EQ(PLC_driver.extendList.size(), size);
    }
};

} // namespace

TEST(BitPrimitives, SetWritesOnlyTheBitsItHasBytesFor)
{
    unsigned char bits[4] = { 0x00, 0xFF, 0x00, 0x00 };
    QByteArray values = Bytes({1, 0, 2});
    // Positions count from the lowest bit of the first byte: 10 is byte 1, bit 2.
    SetBitToUC(10, bits, &values, 3);
    EXPECT_EQ(bits[1], 0xE7);  // bit 2 kept on, bits 3 and 4 cleared (2 counts as off)

    unsigned char more[2] = { 0, 0 };
    QByteArray two = Bytes({1, 1});
    // Four bits are asked for but only two bytes supplied. Bits 6 and 7 of the first byte go on,
    // giving 0xC0, and positions 8 and 9 in the next byte are not written.
    SetBitToUC(6, more, &two, 4);
    EXPECT_EQ(more[0], 0xC0);
    EXPECT_EQ(more[1], 0x00);

    // A zero or negative count must change nothing.
    SetBitToUC(0, more, &two, 0);
    SetBitToUC(0, more, &two, -3);
    EXPECT_EQ(more[0], 0xC0);
}

TEST(BitPrimitives, GetYieldsOneByteZeroOrOnePerBit)
{
    unsigned char bits[3] = { 0x00, 0xC0, 0x00 };
    QByteArray out;
    // 0xC0 in byte 1 turns on positions 14 and 15, so a run of four from 14 crosses into byte 2
    // and gives on, on, off, off.
    GetBitFromUC(out, bits, 14, 4);
    EXPECT_EQ(out, Bytes({1, 1, 0, 0}));

    QByteArray longer = Bytes({9, 9, 9, 9, 9, 9});
    // An output longer than the run is overwritten from the front and keeps its length and its
    // tail.
    GetBitFromUC(longer, bits, 15, 2);
    EXPECT_EQ(longer, Bytes({1, 0, 9, 9, 9, 9}));

    QByteArray untouched = Bytes({7});
    GetBitFromUC(untouched, bits, 0, 0);
    EXPECT_EQ(untouched, Bytes({7}));
}

TEST(WordPrimitives, SetTakesLowByteFirstAndSkipsAnIncompleteRegister)
{
    unsigned short regs[10] = {};
    // A marker that must be overwritten here, and must survive below when its register gets only
    // half its bytes.
    regs[8] = 0xBEEF;
    QByteArray four = Bytes({0x34, 0x12, 0x78, 0x56});
    SetWordToUS(7, regs, &four, 2);
    EXPECT_EQ(regs[7], 0x1234);
    EXPECT_EQ(regs[8], 0x5678);

    regs[8] = 0xBEEF;
    QByteArray three = Bytes({0xCD, 0xAB, 0x78});
    // Three bytes fill one register. The lone 0x78 would be the low half of the next, which has to
    // keep its old value whole instead of mixing old and new bytes.
    SetWordToUS(7, regs, &three, 2);
    EXPECT_EQ(regs[7], 0xABCD);
    EXPECT_EQ(regs[8], 0xBEEF);
}

TEST(WordPrimitives, GetGivesLowByteFirstAndKeepsTheRestOfTheOutput)
{
    unsigned short regs[2] = { 0x1234, 0xABCD };
    QByteArray out;
    GetWordFromUS(out, regs, 0, 2);
    EXPECT_EQ(out, Bytes({0x34, 0x12, 0xCD, 0xAB}));

    QByteArray ten(10, 0x55);
    // Two registers replace the first four of ten bytes; the other six stay 0x55.
    GetWordFromUS(ten, regs, 0, 2);
    EXPECT_EQ(Hex(ten), "3412CDAB555555555555");
}

TEST_F(MirrorTest, ReplyDataLandsInTheFixedArrays)
{
    // For a bit area the count is in groups of eight: M16 with count 2 is bytes 16 / 8 = 2 and 3
    // of the array. The bytes on either side must stay zero.
    StoreReply(Var("M", 16, 2), Bytes({0x0F, 0xA0}));
    EXPECT_EQ(PLC_driver.localM[2], 0x0F);
    EXPECT_EQ(PLC_driver.localM[3], 0xA0);
    EXPECT_EQ(PLC_driver.localM[1] | PLC_driver.localM[4], 0);

    // On the wire the high byte comes first, so 0x12, 0x34 becomes 0x1234.
    StoreReply(Var("V", 100, 2), Bytes({0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(PLC_driver.localV[100], 0x1234);
    EXPECT_EQ(PLC_driver.localV[101], 0xABCD);
    EXPECT_EQ(PLC_driver.localV[99] | PLC_driver.localV[102], 0);

    // The request decides how much is taken, not the reply's byte count.
    PLC_driver.sendQueue.clear();
    RW_VAR var = Var("AQ", 5, 2);
    ReadRegister(&var);
    // The byte count says 2, one register, while four data bytes follow. The request was for two
    // registers, so both are stored.
    QByteArray wrongCount = WithCrc(Bytes({0x01, 0x03, 0x02, 0x11, 0x22, 0x33, 0x44}));
    SaveToLocalDataErea(&wrongCount);
    EXPECT_EQ(PLC_driver.localAQ[5], 0x1122);
    EXPECT_EQ(PLC_driver.localAQ[6], 0x3344);
}

TEST_F(MirrorTest, SingleStationStoreIgnoresTheStation)
{
    // Stored for station 7 and read back for station 1: without multiStation both share one array
    // and no record is made.
    StoreReply(Var("TCV", 3, 1, 7), Bytes({0x00, 0x2A}));
    QString tcv("TCV");
    QByteArray values;
    ASSERT_EQ(GetRegisterData(&tcv, 3, 1, &values, 1), 1);
    EXPECT_EQ(values, Bytes({0x2A, 0x00}));
    EXPECT_TRUE(PLC_driver.extendList.isEmpty());
}

// An entry the host put on the read list itself may reach past the array: the
// part inside is stored, the rest dropped, and the neighbouring array untouched.
TEST_F(MirrorTest, ReplyDataBeyondTheAreaIsDropped)
{
    // Words 0x1001 to 0x100A, so the low byte of a stored register tells which word of the reply
    // it came from.
    QByteArray words;
    for (int i = 0; i < 10; ++i)
        words.append(Bytes({0x10, i + 1}));
    StoreReply(Var("V", 14840, 10), words);
    // Words one to eight fill 14840 to 14847; nine and ten would fall into the next array.
    EXPECT_EQ(PLC_driver.localV[14840], 0x1001);
    EXPECT_EQ(PLC_driver.localV[14847], 0x1008);
    EXPECT_EQ(PLC_driver.localTCV[0] | PLC_driver.localTCV[1], 0);

    // 248 / 8 = 31 is the last byte of SM, so only 0x81 fits. The 0xFF bytes would be plainly
    // visible in localS.
    StoreReply(Var("SM", 248, 4), Bytes({0x81, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(PLC_driver.localSM[31], 0x81);
    EXPECT_EQ(PLC_driver.localS[0] | PLC_driver.localS[1] | PLC_driver.localS[2], 0);

    // The last array: what follows it is the cache's index, which must survive.
    StoreReply(Var("SV", 250, 10), words);
    // 250 + 5 = 255: the sixth word is the last one that fits.
    EXPECT_EQ(PLC_driver.localSV[255], 0x1006);
    EXPECT_TRUE(PLC_driver.extendIndex.isEmpty());

    // The same limit holds for records: the group at C248 fits and the one at 256 does not, and of
    // three registers from CCV255 only the first exists. That leaves two records.
    info.multiStation = 1;
    StoreReply(Var("C", 248, 2, 3), Bytes({0x0F, 0xFF}));
    StoreReply(Var("CCV", 255, 3, 3), Bytes({0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));
    EXPECT_EQ(PLC_driver.extendList.size(), 2);
    EXPECT_EQ(ValueOf(3, "C", 248), Bytes({0x0F}));
    EXPECT_EQ(ValueOf(3, "CCV", 255), Bytes({0x01, 0x00}));
}

TEST_F(MirrorTest, MultiStationStoreMakesOneRecordPerGroupOrRegister)
{
    info.multiStation = 1;
    // Each group of eight bits gets a record under its first address, here 8 and 16, even when all
    // its bits are off.
    StoreReply(Var("Y", 8, 2, 3), Bytes({0x81, 0x00}));
    EXPECT_EQ(ValueOf(3, "Y", 8), Bytes({0x81}));
    EXPECT_EQ(ValueOf(3, "Y", 16), Bytes({0x00}));

    StoreReply(Var("AQ", 5, 1, 2), Bytes({0x12, 0x34}));
    // Records hold registers low byte first, the reverse of the wire order.
    EXPECT_EQ(ValueOf(2, "AQ", 5), Bytes({0x34, 0x12}));
    EXPECT_EQ(PLC_driver.extendList.size(), 3);

    // The fixed arrays belong to the other mode.
    EXPECT_EQ(PLC_driver.localY[1], 0);
    EXPECT_EQ(PLC_driver.localAQ[5], 0);

    QString y("Y"), aq("AQ");
    QByteArray bits, word;
    // 0x81 has bits 0 and 7 on, which are Y8 and Y15. Y15 must be found inside the record kept
    // under address 8.
    GetRegisterData(&y, 8, 3, &bits, 2);
    EXPECT_EQ(bits, Bytes({1, 0}));
    GetRegisterData(&y, 15, 3, &bits, 1);
    EXPECT_EQ(bits.at(0), 1);
    GetRegisterData(&aq, 5, 2, &word, 1);
    EXPECT_EQ(word, Bytes({0x34, 0x12}));
    // Reading known addresses adds no records.
    EXPECT_EQ(PLC_driver.extendList.size(), 3);
}

TEST_F(MirrorTest, TheSameReplyStoredTwiceReusesItsRecords)
{
    info.multiStation = 1;
    StoreReply(Var("V", 40, 3, 5), Bytes({0, 1, 0, 2, 0, 3}));
    StoreReply(Var("M", 0, 2, 5), Bytes({1, 2}));
    // Three registers and two groups of eight bits make five records; the second round must
    // overwrite these.
    ASSERT_EQ(PLC_driver.extendList.size(), 5);
    StoreReply(Var("V", 40, 3, 5), Bytes({0, 7, 0, 8, 0, 9}));
    StoreReply(Var("M", 0, 2, 5), Bytes({3, 4}));
    EXPECT_EQ(PLC_driver.extendList.size(), 5);
    EXPECT_EQ(ValueOf(5, "V", 42), Bytes({9, 0}));
    EXPECT_EQ(ValueOf(5, "M", 8), Bytes({4}));
    ExpectIndexMatchesList();
}

// Station, area and address together are the key: T and TCV, or two stations,
// never share a record even at equal addresses.
TEST_F(MirrorTest, CacheKeysKeepStationsAndAreasApart)
{
    info.multiStation = 1;
    StoreReply(Var("T", 0, 1, 1), Bytes({0x01}));
    StoreReply(Var("T", 0, 1, 2), Bytes({0x02}));
    StoreReply(Var("TCV", 0, 1, 1), Bytes({0x00, 0x03}));
    StoreReply(Var("C", 0, 1, 1), Bytes({0x04}));
    StoreReply(Var("CCV", 0, 1, 1), Bytes({0x00, 0x05}));
    ASSERT_EQ(PLC_driver.extendList.size(), 5);
    EXPECT_EQ(ValueOf(1, "T", 0), Bytes({0x01}));
    EXPECT_EQ(ValueOf(2, "T", 0), Bytes({0x02}));
    EXPECT_EQ(ValueOf(1, "TCV", 0), Bytes({0x03, 0x00}));
    EXPECT_EQ(ValueOf(1, "C", 0), Bytes({0x04}));
    EXPECT_EQ(ValueOf(1, "CCV", 0), Bytes({0x05, 0x00}));

    // Records are appended in the order their keys were first met.
    QStringList order;
    for (const EXTENDVAR &r : PLC_driver.extendList)
        order << QString("%1%2").arg(r.areaName).arg(r.station);
    // The index refers to records by list position, so adding at the end keeps positions handed
    // out earlier valid.
    EXPECT_EQ(order.join(","), QString("T1,T2,TCV1,C1,CCV1"));
    ExpectIndexMatchesList();
}

TEST_F(MirrorTest, NewRecordsStartAsFourZeroBytes)
{
    // Goes past the reply path to see a record before any data reaches it.
    const int i = FindOrCreateExtend(9, AreaById(AREA_SV), 17);
    ASSERT_EQ(PLC_driver.extendList.size(), 1);
    EXPECT_EQ(PLC_driver.extendList.at(i).station, 9);
    EXPECT_EQ(PLC_driver.extendList.at(i).areaName, QString("SV"));
    EXPECT_EQ(PLC_driver.extendList.at(i).address, 17);
    EXPECT_EQ(PLC_driver.extendList.at(i).value, QByteArray(4, 0));
    EXPECT_EQ(FindOrCreateExtend(9, AreaById(AREA_SV), 17), i);
    // Same station and address but another area: a new record, placed right after the first.
    EXPECT_EQ(FindOrCreateExtend(9, AreaById(AREA_CCV), 17), i + 1);
}

TEST_F(MirrorTest, RepliesToNoAreaOrWithoutPayloadStoreNothing)
{
    PLC_driver.sendQueue.clear();
    // Filled in by hand, because the request needs an area name that matches nothing: "v" in lower
    // case is not "V".
    Protocol p = Protocol();
    p.var = Var("v", 0, 1);
    // Skips station, function and byte count, so the payload itself would be usable and only the
    // area name stops the store.
    p.payloadOffset = 3;
    p.payloadLength = 2;
    PLC_driver.sendQueue.append(p);
    QByteArray reply = ReadReply(1, 3, Bytes({0x12, 0x34}));
    SaveToLocalDataErea(&reply);
    // Now the area is valid but the payload is empty, tried in single-station mode and then with
    // multiStation set.
    PLC_driver.sendQueue.first().var.areaName = "V";
    PLC_driver.sendQueue.first().payloadLength = 0;
    SaveToLocalDataErea(&reply);
    EXPECT_EQ(PLC_driver.localV[0], 0);
    info.multiStation = 1;
    SaveToLocalDataErea(&reply);
    EXPECT_TRUE(PLC_driver.extendList.isEmpty());
}

TEST_F(MirrorTest, AFreshDriverReadsZeroEverywhere)
{
    const char *areas[] = { "X", "Y", "M", "SM", "S", "T", "C", "AI", "AQ", "V", "TCV", "CCV", "SV" };
    for (const char *name : areas) {
        QString area(name);
        const int capacity = FindArea(area)->capacity;
        QByteArray values;
        // Reads the whole area, from address 0 to its capacity, which counts bits or registers.
        ASSERT_EQ(GetRegisterData(&area, 0, 1, &values, capacity), 1) << name;
        EXPECT_EQ(values.count('\0'), values.size()) << name;
        // The zero count above would also hold for an empty result, so the size is checked too:
        // one byte per bit, two per register.
        EXPECT_EQ(values.size(), IsBitArea(FindArea(area)) ? capacity : 2 * capacity) << name;
    }
}
