// The host's reads and writes of the mirror: GetRegisterData, SetRegisterData
// and WriteDataToLocal, in both mirror modes and both write modes.
#include "area_map.h"
#include "fixture.h"
#include "mirror.h"
#include "request_building.h"

#include <climits>
#include <string.h>

namespace {

// Calls the host functions directly and checks what each one returns, what it does to the caller's
// bytes and where the data ends up. That place is the fixed arrays of PLC_driver, the per-station
// records in extendList when multiStation is set, or the records in writeList when writeMode is 2.
// Tests choose the path by setting info before the call, and those that queue without setting
// writeMode rely on the fixture's value. No replies are exchanged here, so queued records stay in
// the list for inspection.
struct Area
{
    const char *name;
    // Also the first address outside the area: V holds 14848 registers, so 14847 is the last valid
    // address.
    int capacity;
};

// Bits or registers the mirror holds per area.
const Area kAreas[] = {
    { "X", 1024 }, { "Y", 1024 }, { "T", 1024 }, { "M", 12288 }, { "SM", 256 }, { "S", 2048 }, { "C", 256 },
    { "AI", 256 }, { "AQ", 256 }, { "CCV", 256 }, { "SV", 256 }, { "V", 14848 }, { "TCV", 1024 },
};

// Wraps the host functions, which take pointers to a QString and a QByteArray, so that tests can
// pass plain literals. The station defaults to 1 and matters only when multiStation is set.
class HostAccessTest : public DriverTest
{
protected:
    // The array is passed by reference, so a test can see which bytes a read changed and that a
    // refused read changed none.
    static int Get(const char *area, int address, QByteArray &values, int count, int station = 1)
    {
        QString name(area);
        return GetRegisterData(&name, address, station, &values, count);
    }

    // The array is passed by value, so temporaries can be given and the driver works on the
    // wrapper's own copy.
    static int Set(const char *area, int address, QByteArray values, int count, int station = 1)
    {
        QString name(area);
        return SetRegisterData(&name, address, station, &values, count);
    }

    // For reads that must succeed. It starts with an empty array, so the size of the result is
    // what the driver made it: one byte per bit, two per register.
    static QByteArray Read(const char *area, int address, int count, int station = 1)
    {
        QByteArray values;
        EXPECT_EQ(Get(area, address, values, count, station), 1);
        return values;
    }

    // One write record as (address, length, data in hex).
    static std::vector<std::string> Records()
    {
        std::vector<std::string> out;
        for (const RW_VAR &r : PLC_driver.writeList)
            out.push_back(std::to_string(r.address) + "/" + std::to_string(r.length) + "/" + Hex(r.data));
        return out;
    }

    // A copy of the whole fixed mirror, to prove a refused call left it alone.
    static std::string Mirror()
    {
        // Takes the memory from the start of localX to the end of localSV's 256 registers as one
        // block. This relies on the order of the members in PLC_driver: an array declared outside
        // these two would not be compared.
        const char *first = reinterpret_cast<const char *>(PLC_driver.localX);
        const char *end = reinterpret_cast<const char *>(PLC_driver.localSV + 256);
        return std::string(first, end);
    }

    // Length and data are independent, so a test can give fewer bytes than the length calls for
    // and see how the gap is handled.
    static RW_VAR Record(const char *area, int address, int length, const QByteArray &data, int station = 1)
    {
        RW_VAR r = Var(area, address, length, station);
        r.rwMode = 1;
        r.data = data;
        return r;
    }
};

} // namespace

// ---------------------------------------------------------------- reads

TEST_F(HostAccessTest, ReadsFollowTheHostByteConventions)
{
    // Eight bits share a byte, so byte 2 holds M16 to M23, and 0x0F sets M16 to M19. A read from
    // M19 therefore gives 1 and then 0.
    PLC_driver.localM[2] = 0x0F;
    PLC_driver.localV[100] = 0x1234;
    PLC_driver.localV[101] = 0xABCD;
    EXPECT_EQ(Read("M", 16, 4), Bytes({1, 1, 1, 1}));
    EXPECT_EQ(Read("M", 19, 2), Bytes({1, 0}));
    // Each register comes out low byte first: 0x1234 as 34 12, 0xABCD as CD AB.
    EXPECT_EQ(Read("V", 100, 2), Bytes({0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(Read("X", 0, 3), QByteArray(3, 0));
    // The station plays no part with one controller.
    EXPECT_EQ(Read("V", 100, 2, 7), Read("V", 100, 2, 1));
}

TEST_F(HostAccessTest, AReadRewritesOnlyTheStretchItCovers)
{
    PLC_driver.localV[5] = 0x0201;
    // The array is longer than the two bytes one register needs. The read must neither shrink it
    // nor touch the six bytes behind.
    QByteArray values = Bytes({9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(Get("V", 5, values, 1), 1);
    EXPECT_EQ(values, Bytes({1, 2, 9, 9, 9, 9, 9, 9}));
}

TEST_F(HostAccessTest, ReadsThatReadNothing)
{
    struct Case { const char *area; int address, count, result; };
    // A negative address gives 0 even with a count of 0, so it is checked first. A name that
    // matches no area exactly, in case and spacing, gives 1, and so does a count of 0 or less. The
    // array stays as it was in each case.
    const Case cases[] = {
        { "V", -1, 1, 0 },  { "M", -1, 0, 0 },
        { "x", 0, 1, 1 },   { "", 0, 1, 1 },  { "V ", 0, 1, 1 },
        { "V", 0, 0, 1 },   { "M", 0, -4, 1 },
    };
    for (int multi = 0; multi <= 1; ++multi) {
        info.multiStation = multi;
        for (const Case &c : cases) {
            QByteArray values = Bytes({7, 7});
            EXPECT_EQ(Get(c.area, c.address, values, c.count), c.result) << '"' << c.area << "\" " << c.address;
            EXPECT_EQ(values, Bytes({7, 7}));
        }
        // With several stations a read creates records it cannot find, so this shows that these
        // calls return before any lookup.
        EXPECT_TRUE(PLC_driver.extendList.isEmpty());
    }
}

TEST_F(HostAccessTest, MultiStationReadsCreateTheRecordsTheyLookFor)
{
    info.multiStation = 1;
    // C5 to C10 crosses a boundary between groups of eight bits, so two records appear, starting
    // at 0 and 8. Newly created records read as zero.
    EXPECT_EQ(Read("C", 5, 6, 2), QByteArray(6, 0));
    ASSERT_EQ(PLC_driver.extendList.size(), 2);
    EXPECT_EQ(PLC_driver.extendList.at(0).address, 0);
    EXPECT_EQ(PLC_driver.extendList.at(1).address, 8);
    EXPECT_EQ(PLC_driver.extendList.at(1).station, 2);

    EXPECT_EQ(Read("TCV", 10, 3, 1), QByteArray(6, 0));
    // A register area has one record per register, so TCV10 to TCV12 add three to the two bit
    // groups.
    ASSERT_EQ(PLC_driver.extendList.size(), 5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(PLC_driver.extendList.at(2 + k).areaName, QString("TCV"));
        EXPECT_EQ(PLC_driver.extendList.at(2 + k).address, 10 + k);
    }
    // Read again: found, not created anew.
    Read("C", 0, 16, 2);
    Read("TCV", 10, 3, 1);
    EXPECT_EQ(PLC_driver.extendList.size(), 5);
}

TEST_F(HostAccessTest, MultiStationRecordsTooShortReadAsZero)
{
    info.multiStation = 1;
    // FindOrCreateExtend returns an index into extendList, which lets the test replace the
    // record's value with one too short to hold the data.
    PLC_driver.extendList[FindOrCreateExtend(1, AreaById(AREA_Y), 0)].value = QByteArray();
    PLC_driver.extendList[FindOrCreateExtend(1, AreaById(AREA_V), 3)].value = Bytes({0x55});
    EXPECT_EQ(Read("Y", 0, 2), Bytes({0, 0}));
    // A register needs two bytes. With only 0x55 present the whole register reads as zero, and the
    // half that is there is not used.
    EXPECT_EQ(Read("V", 3, 1), Bytes({0, 0}));
}

// ---------------------------------------------------------------- capacity

// A range that reaches past the area is refused whole, never clipped.
TEST_F(HostAccessTest, AccessBeyondAnAreaIsRefusedWhole)
{
    const std::string mirror = Mirror();
    for (int multi = 0; multi <= 1; ++multi) {
        info.multiStation = multi;
        for (int writeMode : { 0, 2 }) {
            info.writeMode = writeMode;
            for (const Area &a : kAreas) {
                SCOPED_TRACE(std::string(a.name) + (multi ? " multi" : " single") + " writeMode " +
                             std::to_string(writeMode));
                // Four bytes are enough for two registers, so a refusal below cannot be blamed on
                // missing data.
                QByteArray values = Bytes({1, 1, 1, 1});
                // The range starts on the last unit and ends one past it: for V, 14847 with a
                // count of 2. A clipping version would return one register and 1.
                EXPECT_EQ(Get(a.name, a.capacity - 1, values, 2), 0);
                EXPECT_EQ(Get(a.name, a.capacity, values, 1), 0);
                EXPECT_EQ(values, Bytes({1, 1, 1, 1}));
                EXPECT_EQ(Set(a.name, a.capacity - 1, values, 2), 0);
                EXPECT_EQ(Set(a.name, a.capacity, values, 1), 0);
                // The last unit itself is inside.
                EXPECT_EQ(Get(a.name, a.capacity - 1, values, 1), 1);
            }
        }
    }
    EXPECT_EQ(Mirror(), mirror);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    // Only the in-range reads of the last unit created records.
    EXPECT_EQ(PLC_driver.extendList.size(), static_cast<int>(sizeof kAreas / sizeof kAreas[0]));
}

TEST_F(HostAccessTest, HugeCountsAndOverflowingRangesAreRefused)
{
    struct Case { int address, count; };
    // The pairs aim at different overflows. INT_MAX plus 1 overflows the end address, while 100 +
    // 2^30 still fits an int, but 2^30 registers would be 2^31 bytes, which does not. A check
    // written as address + count > capacity could wrap and let the first kind through.
    const Case cases[] = { { 0, INT_MAX }, { INT_MAX, 1 }, { INT_MAX - 1, 2 }, { 1, INT_MAX }, { 100, 1 << 30 } };
    for (int multi = 0; multi <= 1; ++multi) {
        info.multiStation = multi;
        for (const Case &c : cases) {
            for (const char *area : { "M", "V" }) {
                QByteArray values = Bytes({1});
                EXPECT_EQ(Get(area, c.address, values, c.count), 0) << area << ' ' << c.address;
                EXPECT_EQ(values, Bytes({1}));
                EXPECT_EQ(Set(area, c.address, values, c.count), 0) << area << ' ' << c.address;
            }
        }
    }
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.extendList.isEmpty());
}

TEST_F(HostAccessTest, NullArgumentsAreRefusedAndChangeNothing)
{
    QString v("V");
    QByteArray values = Bytes({0x34, 0x12});
    for (int writeMode : { 0, 2 }) {
        info.writeMode = writeMode;
        EXPECT_EQ(GetRegisterData(nullptr, 0, 1, &values, 1), 0);
        EXPECT_EQ(GetRegisterData(&v, 0, 1, nullptr, 1), 0);
        EXPECT_EQ(SetRegisterData(nullptr, 0, 1, &values, 1), 0);
        EXPECT_EQ(SetRegisterData(&v, 0, 1, nullptr, 1), 0);
    }
    EXPECT_EQ(values, Bytes({0x34, 0x12}));
    // The bytes 34 12 would show up here as 0x1234 if a refused call had written them.
    EXPECT_EQ(PLC_driver.localV[0], 0);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// ---------------------------------------------------------------- writes to the mirror only

TEST_F(HostAccessTest, WithoutWriteMode2WritesGoToTheMirrorOnly)
{
    info.writeMode = 0;
    PLC_driver.localV[1] = 0xBEEF;
    EXPECT_EQ(Set("M", 3, Bytes({1, 1}), 2), 1);
    // M3 and M4 are bits 3 and 4 of the first byte: 0x08 + 0x10 = 0x18.
    EXPECT_EQ(PLC_driver.localM[0], 0x18);
    // Three bytes for two registers: the first gets 0x1234, the second has only one byte and keeps
    // its 0xBEEF. The call still returns 1.
    EXPECT_EQ(Set("V", 0, Bytes({0x34, 0x12, 0x78}), 2), 1);
    EXPECT_EQ(PLC_driver.localV[0], 0x1234);
    EXPECT_EQ(PLC_driver.localV[1], 0xBEEF);
    // The mirror accepts values for AI too, although no write function exists for that area on the
    // line.
    EXPECT_EQ(Set("AI", 2, Bytes({0x01, 0x00}), 1), 1);
    EXPECT_EQ(PLC_driver.localAI[2], 1);

    const std::string mirror = Mirror();
    // An unknown name and a count of 0 return 1 here and change nothing. The same calls with
    // writeMode 2 return 0, so a host cannot read the result alike in both modes.
    EXPECT_EQ(Set("v", 0, Bytes({1, 1}), 1), 1);
    EXPECT_EQ(Set("V", 0, Bytes({1, 1}), 0), 1);
    EXPECT_EQ(Set("V", -1, Bytes({1, 1}), 1), 0);
    EXPECT_EQ(Mirror(), mirror);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// ---------------------------------------------------------------- writes to the controller

TEST_F(HostAccessTest, BitWritesBecomeOneRecordPerBit)
{
    // Three bits but two data bytes: the missing one is queued as 00. Each bit becomes a record of
    // its own, and the result is the number of records now in the list.
    EXPECT_EQ(Set("Y", 5, Bytes({1, 0}), 3), 3);
    EXPECT_EQ(Records(), (std::vector<std::string>{ "5/1/01", "6/1/00", "7/1/00" }));
}

TEST_F(HostAccessTest, WordWritesAreCutIntoBlocksAndPadded)
{
    struct Case { int maxBlock, address, count; QByteArray values; std::vector<std::string> records; };
    const QByteArray ten = Bytes({1, 0, 2, 0, 3, 0, 4, 0, 5, 0});
    // Five registers in blocks of two give records of 2, 2 and 1, at addresses 10, 12 and 14.
    // Where the data runs short, as in the third case, the rest is filled with zero bytes up to
    // the full length.
    const Case cases[] = {
        { 2, 10, 5, ten, { "10/2/01000200", "12/2/03000400", "14/1/0500" } },
        { 4, 10, 4, ten, { "10/4/0100020003000400" } },
        { 8, 10, 3, Bytes({0x34, 0x12}), { "10/3/341200000000" } },
        // Below 1 counts as 1 rather than dividing by zero.
        { 0, 0, 3, ten, { "0/1/0100", "1/1/0200", "2/1/0300" } },
        { -5, 0, 2, ten, { "0/1/0100", "1/1/0200" } },
    };
    for (const Case &c : cases) {
        // Set returns the length of the whole list, so it must be empty for the result to equal
        // this case's own record count.
        PLC_driver.writeList.clear();
        info.maxBlockLength = c.maxBlock;
        EXPECT_EQ(Set("V", c.address, c.values, c.count), static_cast<int>(c.records.size()));
        EXPECT_EQ(Records(), c.records) << "maxBlockLength " << c.maxBlock;
    }
}

// One 0x10 request carries at most 123 registers, whatever maxBlockLength allows.
TEST_F(HostAccessTest, WordWritesNeverExceedOneRequest)
{
    info.maxBlockLength = 200;
    QByteArray values;
    // Register n of the call holds the value n, low byte first, so a block cut at the wrong place
    // would carry visibly wrong numbers.
    for (int i = 0; i < 250; ++i)
        values.append(Bytes({i & 0xFF, i >> 8}));
    // 250 registers are cut into 123, 123 and 4, because the limit of one request overrides the
    // 200 allowed by the setting.
    EXPECT_EQ(Set("V", 1000, values, 250), 3);
    ASSERT_EQ(PLC_driver.writeList.size(), 3);
    const int starts[] = { 1000, 1123, 1246 };
    const int lengths[] = { 123, 123, 4 };
    for (int i = 0; i < 3; ++i) {
        const RW_VAR &r = PLC_driver.writeList.at(i);
        EXPECT_EQ(r.address, starts[i]);
        EXPECT_EQ(r.length, lengths[i]);
        // Each register takes two bytes, so the second record must hold the 246 bytes from offset
        // 2 * 123 = 246.
        EXPECT_EQ(r.data, values.mid(2 * (starts[i] - 1000), 2 * lengths[i]));
        // Every record goes on the line.
        PLC_driver.sendQueue.clear();
        // WriteAnalog takes a non-const pointer while r is const, hence the copy. With the queue
        // emptied before each record, a size of 1 proves that this very record gave a frame.
        RW_VAR copy = r;
        WriteAnalog(&copy);
        EXPECT_EQ(PLC_driver.sendQueue.size(), 1);
    }
}

TEST_F(HostAccessTest, WriteRecordsCarryTheirOriginAndOneIdentityPerCall)
{
    info.hostRef1 = 31;
    info.hostRef2 = 32;
    info.defaultStation = 6;
    info.maxBlockLength = 2;
    // Four registers in blocks of two make two records, and the two bits below make two more.
    // Station 9 is passed on purpose, to show that it is ignored with a single controller.
    Set("V", 0, QByteArray(8, 1), 4, 9);
    Set("Y", 0, Bytes({1}), 2, 9);
    ASSERT_EQ(PLC_driver.writeList.size(), 4);
    for (const RW_VAR &r : PLC_driver.writeList) {
        EXPECT_EQ(r.requestType, 0);
        EXPECT_GE(r.requestId, 0);
        EXPECT_EQ(r.rwMode, 1);
        EXPECT_EQ(r.hostRef1, 31);
        EXPECT_EQ(r.hostRef2, 32);
        EXPECT_EQ(r.station, 6);  // one controller: the default station, not the caller's
        EXPECT_TRUE(r.auxText.isEmpty());
        EXPECT_EQ(r.spare1 | r.spare2 | r.spare3 | r.spare4, 0);
    }
    const QList<RW_VAR> &w = PLC_driver.writeList;
    // Records of one call share an id, and the next call gets a different one. This is what lets
    // the cycle report a call once, after its last piece.
    EXPECT_EQ(w.at(0).requestId, w.at(1).requestId);
    EXPECT_EQ(w.at(2).requestId, w.at(3).requestId);
    EXPECT_NE(w.at(0).requestId, w.at(2).requestId);

    info.multiStation = 1;
    // With several stations the caller's station counts, so the new record carries 9 and not the
    // default 6.
    Set("V", 0, QByteArray(2, 1), 1, 9);
    EXPECT_EQ(PLC_driver.writeList.last().station, 9);
}

TEST_F(HostAccessTest, RequestIdsStayNonNegativeWhenTheCountWraps)
{
    // The counter is set to its last positive value. A plain increment would make the following id
    // INT_MIN, while the driver is expected to go on from 0.
    PLC_driver.writeRequestCount = QAtomicInt(INT_MAX);
    Set("V", 0, QByteArray(2, 1), 1);
    Set("V", 0, QByteArray(2, 1), 1);
    ASSERT_EQ(PLC_driver.writeList.size(), 2);
    EXPECT_EQ(PLC_driver.writeList.at(0).requestId, INT_MAX);
    EXPECT_EQ(PLC_driver.writeList.at(1).requestId, 0);
}

TEST_F(HostAccessTest, WriteMode2RefusesWhatItCannotQueue)
{
    EXPECT_EQ(Set("V", -1, Bytes({1, 0}), 1), 0);
    // Nothing to queue is answered with 0, since no callback could ever follow such a call. An
    // unknown area name is refused in the same way.
    EXPECT_EQ(Set("V", 0, Bytes({1, 0}), 0), 0);
    EXPECT_EQ(Set("M", 0, Bytes({1}), -1), 0);
    EXPECT_EQ(Set("vv", 0, Bytes({1, 0}), 1), 0);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// The callback of a call speaks for every record of it: a call the write list
// cannot take whole is refused whole, and leaves the mirror and the ids alone.
TEST_F(HostAccessTest, AWriteThatDoesNotFitWholeIsRefusedWhole)
{
    PLC_driver.linkDown = true;  // would show the values at once, if queued
    const std::string mirror = Mirror();
    // 1100 bits fit easily into M's 12288 but would need 1100 records, more than the 1024 the
    // write list holds.
    EXPECT_EQ(Set("M", 0, QByteArray(1100, 1), 1100), 0);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_EQ(Mirror(), mirror);

    RW_VAR filler = Record("V", 0, 1, Bytes({0, 0}));
    // 1020 fillers leave room for exactly four records.
    for (int i = 0; i < 1020; ++i)
        AddListWriteVar(&filler);
    info.maxBlockLength = 2;
    EXPECT_EQ(Set("V", 5, QByteArray(20, 7), 10), 0) << "five records, four free";
    // Eight registers in blocks of two start at 5, 7, 9 and 11 and fill the list to its limit of
    // 1024.
    EXPECT_EQ(Set("V", 5, QByteArray(16, 7), 8), 1024) << "four records, four free";
    EXPECT_EQ(PLC_driver.writeList.last().address, 11);
    EXPECT_EQ(PLC_driver.writeList.last().requestId, 0) << "refused calls take no identity";
    // Even a single bit is refused once the list is full, and the size stays the same.
    EXPECT_EQ(Set("Y", 0, Bytes({1}), 1), 0);
    EXPECT_EQ(PLC_driver.writeList.size(), 1024);
}

// Any writeMode but 2 writes the mirror and queues nothing.
TEST_F(HostAccessTest, EveryWriteModeButTwoStaysInTheMirror)
{
    for (int writeMode : { 0, 1, 3, -1 }) {
        SCOPED_TRACE(writeMode);
        info.writeMode = writeMode;
        // Cleared on every pass, so the value found afterwards was written in this mode and not in
        // the one before.
        PLC_driver.localV[7] = 0;
        EXPECT_EQ(Set("V", 7, Bytes({0x34, 0x12}), 1), 1);
        EXPECT_EQ(PLC_driver.localV[7], 0x1234);
        EXPECT_EQ(Set("Y", 2, Bytes({1}), 1), 1);
        EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    }
    info.writeMode = 2;
    // The result 1 is now the length of the list, which happens to equal the 1 that mirror-only
    // writes return for success. The queued record below tells them apart.
    EXPECT_EQ(Set("V", 7, Bytes({0x34, 0x12}), 1), 1);
    EXPECT_EQ(PLC_driver.writeList.first().requestId, 0) << "mirror-only writes take no identity";
}

TEST_F(HostAccessTest, TheMirrorTakesAQueuedValueAtOnceOnlyWhileTheLinkIsDown)
{
    // With the link up both calls only queue, and their results count the list: 1, then 2. The
    // mirror waits until the cycle picks the writes.
    EXPECT_EQ(Set("V", 3, Bytes({0x34, 0x12}), 1), 1);
    EXPECT_EQ(Set("Y", 2, Bytes({1}), 1), 2);
    EXPECT_EQ(PLC_driver.localV[3], 0);
    EXPECT_EQ(PLC_driver.localY[0], 0);

    PLC_driver.linkDown = true;
    // The list still holds the first two records, so the results go on with 3 and 4. This time the
    // mirror shows the values at once, Y2 as bit 2, 0x04.
    EXPECT_EQ(Set("V", 3, Bytes({0x34, 0x12}), 1), 3);
    EXPECT_EQ(Set("Y", 2, Bytes({1}), 1), 4);
    EXPECT_EQ(PLC_driver.localV[3], 0x1234);
    EXPECT_EQ(PLC_driver.localY[0], 0x04);
}

// ---------------------------------------------------------------- WriteDataToLocal, per station

TEST_F(HostAccessTest, PerStationWritesChangeOnlyTheirBitsOrRegisters)
{
    info.multiStation = 1;
    RW_VAR bit = Record("Y", 9, 1, Bytes({1}), 4);
    WriteDataToLocal(&bit);
    ASSERT_EQ(PLC_driver.extendList.size(), 1);
    // Bits are kept in groups of eight per station, so Y9 lands in the record that starts at 8, as
    // bit 1, 0x02.
    EXPECT_EQ(PLC_driver.extendList.at(0).address, 8);
    EXPECT_EQ(PLC_driver.extendList.at(0).value, Bytes({0x02}));

    RW_VAR clear = Record("Y", 9, 2, Bytes({0, 1}), 4);
    WriteDataToLocal(&clear);
    // Y9 is cleared and Y10 set within the same record, leaving bit 2 alone: 0x04.
    EXPECT_EQ(PLC_driver.extendList.at(0).value, Bytes({0x04}));

    // Three bytes for two registers: V7 is written, and V8, which has only half its data, is
    // skipped without a record being created.
    RW_VAR words = Record("V", 7, 2, Bytes({0x34, 0x12, 0x78}), 1);
    WriteDataToLocal(&words);
    ASSERT_EQ(PLC_driver.extendList.size(), 2);
    EXPECT_EQ(PLC_driver.extendList.at(1).address, 7);
    EXPECT_EQ(PLC_driver.extendList.at(1).value, Bytes({0x34, 0x12}));

    // A bit without a data byte still looks its group up.
    RW_VAR past = Record("M", 7, 2, Bytes({1}), 1);
    WriteDataToLocal(&past);
    // M7 and M8 lie in different groups, so two records are added. M7 is bit 7 of the first, 0x80,
    // and the second belongs to M8, which had no byte, and keeps the four zero bytes it was
    // created with.
    ASSERT_EQ(PLC_driver.extendList.size(), 4);
    EXPECT_EQ(PLC_driver.extendList.at(2).value, Bytes({0x80}));
    EXPECT_EQ(PLC_driver.extendList.at(3).address, 8);
    EXPECT_EQ(PLC_driver.extendList.at(3).value, QByteArray(4, 0));

    EXPECT_EQ(Read("Y", 8, 3, 4), Bytes({0, 0, 1}));
    EXPECT_EQ(Read("V", 7, 1, 1), Bytes({0x34, 0x12}));
    EXPECT_EQ(Read("Y", 8, 3, 5), Bytes({0, 0, 0}));  // another station
    // Shows that per-station writes go to extendList only and leave the fixed arrays at zero.
    EXPECT_EQ(Mirror(), std::string(Mirror().size(), '\0'));
}

TEST_F(HostAccessTest, PerStationWriteThenReadRoundTrip)
{
    info.multiStation = 1;
    info.writeMode = 0;
    EXPECT_EQ(Set("M", 20, Bytes({1, 0, 1, 1}), 4, 3), 1);
    EXPECT_EQ(Set("SV", 200, Bytes({0x01, 0x02, 0x03, 0x04}), 2, 3), 1);
    // M19 to M24 reaches one bit to either side of the four written and also crosses into the
    // group at 24. The neighbours read 0, so the write stayed within its own bits.
    EXPECT_EQ(Read("M", 19, 6, 3), Bytes({0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(Read("SV", 200, 2, 3), Bytes({0x01, 0x02, 0x03, 0x04}));
    // The same registers of station 4 read as zero, since station 3's values are stored under its
    // own number.
    EXPECT_EQ(Read("SV", 200, 2, 4), QByteArray(4, 0));
}

// Queued writes: a call of no registers queues nothing, returns 0 and leaves
// the next call its identity, also when other writes wait.
TEST_F(HostAccessTest, AQueuedWriteOfNothingIsRefusedAndTakesNoIdentity)
{
    // Leaves one write waiting, so that a refused call returning the length of the list would give
    // 1 and be noticed.
    ASSERT_GT(Set("V", 0, Bytes({1, 0}), 1), 0);
    EXPECT_EQ(Set("V", 2, Bytes({1, 0}), 0), 0);
    EXPECT_EQ(Set("M", 2, Bytes({1}), 0), 0);
    ASSERT_EQ(PLC_driver.writeList.size(), 1);
    ASSERT_GT(Set("V", 4, Bytes({1, 0}), 1), 0);
    ASSERT_EQ(PLC_driver.writeList.size(), 2);
    // Consecutive ids prove that the two refused calls in between did not use any up.
    EXPECT_EQ(PLC_driver.writeList.at(1).requestId, PLC_driver.writeList.at(0).requestId + 1);
}

// A negative address is refused in every write mode, whatever the count and
// even for a name that is no area.
TEST_F(HostAccessTest, ANegativeAddressIsRefusedInEveryWriteMode)
{
    struct Case { const char *area; int address, count; };
    // With writeMode other than 2, a count of 0 or an unknown name alone would return 1. These
    // pairs therefore show that the address is checked before both.
    const Case cases[] = {
        { "V", -1, 0 }, { "V", -1, 1 }, { "M", -8, 0 }, { "V", INT_MIN, 0 }, { "Q", -1, 0 }, { "Q", -1, 2 },
    };
    for (int mode : { 0, 1, 2, 3 }) {
        info.writeMode = mode;
        for (const Case &c : cases)
            EXPECT_EQ(Set(c.area, c.address, Bytes({1, 0, 1, 0}), c.count), 0)
                << c.area << " " << c.address << " x" << c.count << ", writeMode " << mode;
    }
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    // The counter behind the ids has not moved, so none of the refused calls took an identity, not
    // even with writeMode 2.
    EXPECT_EQ(PLC_driver.writeRequestCount.loadRelaxed(), 0);
}
