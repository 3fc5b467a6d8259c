// Cutting, byte-widening and merging of the host's variables into the cyclic block list.
#include "area_map.h"
#include "fixture.h"
#include "modbus_rtu.h"
#include "request_building.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// (address, length) of each entry.
typedef std::vector<std::pair<int, int>> Spans;

// (area, station, address, length) of each entry.
typedef std::tuple<std::string, int, int, int> Block;
typedef std::vector<Block> Blocks;

// Drops area and station, so it suits only cases whose variables share one area. The order of the
// list is kept and is part of what the tests compare.
Spans SpansOf(const QList<RW_VAR> &list)
{
    Spans out;
    for (const RW_VAR &v : list)
        out.push_back(std::make_pair(v.address, v.length));
    return out;
}

// Keeps area and station beside each span. The comparisons go entry by entry, so the order in
// which groups are planned is checked along with the blocks.
Blocks BlocksOf(const QList<RW_VAR> &list)
{
    Blocks out;
    for (const RW_VAR &v : list)
        out.push_back(Block(v.areaName.toStdString(), v.station, v.address, v.length));
    return out;
}

QList<Keyboard> Keys(const char *area, const Spans &spans)
{
    QList<Keyboard> out;
    for (const std::pair<int, int> &s : spans)
        out.append(Key(area, s.first, s.second));
    return out;
}

// The same view of the host's list as SpansOf gives of the plan; taken after a rebuild it shows
// whether the host's entries were changed.
Spans KeySpans(const QList<Keyboard> &keys)
{
    Spans out;
    for (const Keyboard &k : keys)
        out.push_back(std::make_pair(k.address, k.length));
    return out;
}

} // namespace

// Adds one step to the driver fixture: plan a list and hand back the result as comparable blocks.
// Settings in info must be made before Rebuild, since the plan depends on the block length and the
// station mode at that moment.
class ReadPlanTest : public DriverTest
{
protected:
    // Plans from a copy, so const lists and temporaries can be passed in. The returned count must
    // equal the size of the list on each call; a negative expectedCount leaves out only the
    // comparison with a number the caller knows.
    Blocks Rebuild(const QList<Keyboard> &keys, int expectedCount = -1)
    {
        QList<Keyboard> copy = keys;
        const int count = ReCreatReadVarList(copy);
        EXPECT_EQ(count, PLC_driver.readList.size());
        if (expectedCount >= 0) {
            EXPECT_EQ(count, expectedCount);
        }
        return BlocksOf(PLC_driver.readList);
    }
};

// ---------------------------------------------------------------- cutting and merging

TEST_F(ReadPlanTest, LongVariablesAreCutIntoPiecesOfTheLimitAndARest)
{
    struct Case { int address, length, limit; Spans pieces; };
    const Case cases[] = {
        {100, 300, 125, {{100, 125}, {225, 125}, {350, 50}}},
        {16, 33, 32, {{16, 32}, {48, 1}}},
        {0, 250, 125, {{0, 125}, {125, 125}}},
        {7, 32, 32, {{7, 32}}},
        {7, 33, 32, {{7, 32}, {39, 1}}},
        {4, 0, 32, {}},
        {3, 2, 0, {{3, 1}, {4, 1}}},  // a limit below 1 counts as 1
    };
    // The pieces must also survive merging: 100 with 300 registers gives 125 + 125 + 50, and the
    // rest stays separate because joining it to its neighbour would span 175, over the limit. A
    // zero length leaves the list empty, and the inner loop then has nothing to check.
    for (const Case &c : cases) {
        info.maxBlockLength = c.limit;
        Keyboard key = Key("V", c.address, c.length, 9);
        key.auxText = QString::fromLatin1("tag");
        QList<Keyboard> keys = {key};
        ReCreatReadVarList(keys);
        ASSERT_EQ(SpansOf(PLC_driver.readList), c.pieces) << c.address << "/" << c.length;
        for (const RW_VAR &p : PLC_driver.readList) {
            EXPECT_EQ(p.station, 1);  // the default station: one controller
            EXPECT_EQ(p.auxText, QString::fromLatin1("tag"));
        }
    }
}

TEST_F(ReadPlanTest, BitVariablesWidenToBytesAndMergeWithinTheLimit)
{
    info.maxBlockLength = 4;  // 32 bits
    struct Case { Spans vars; Spans blocks; };
    const Case cases[] = {
        {{{3, 1}, {5, 1}, {12, 2}, {40, 1}, {70, 1}}, {{0, 2}, {40, 4}}},
        {{{0, 16}, {3, 1}}, {{0, 2}}},            // inside an earlier, longer variable
        {{{0, 8}, {8, 1}}, {{0, 2}}},             // starts right at the block's end
        {{{0, 12}, {13, 25}}, {{0, 2}, {8, 4}}},  // overlapping blocks share bits 8 to 15
        {{{3, 32}}, {{0, 5}}},                    // only a first variable can pass the limit
        {{{8, 8}}, {{8, 1}}},
        {{{7, 2}}, {{0, 2}}},
        {{{0, 1}, {31, 1}}, {{0, 4}}},            // a gap is read along
        {{{0, 1}, {32, 1}}, {{0, 1}, {32, 1}}},
        {{{0, 0}, {9, 0}, {9, 1}}, {{8, 1}}},     // empty variables read nothing
        {{}, {}},
    };
    // Traced for the first case: bits 3, 5 and 12 to 13 end at 14, within 32 of bit 0, so they
    // share 2 bytes. Bit 40 would end at 41, so it opens a block there; bit 70 ends 31 bits past
    // 40 and rounds up to 4 bytes. In the fifth case, bits 3 to 34 counted from bit 0 need 35
    // bits, hence 5 bytes.
    for (const Case &c : cases) {
        QList<Keyboard> keys = Keys("M", c.vars);
        ReCreatReadVarList(keys);
        EXPECT_EQ(SpansOf(PLC_driver.readList), c.blocks) << ::testing::PrintToString(c.vars);
        EXPECT_EQ(KeySpans(keys), c.vars);  // the host's list is left as it was
    }
}

TEST_F(ReadPlanTest, WordVariablesMergeWhileTheSpanFits)
{
    struct Case { int limit; Spans vars; Spans blocks; };
    const Case cases[] = {
        {4, {{10, 1}, {12, 2}, {20, 1}}, {{10, 4}, {20, 1}}},
        {125, {{10, 1}, {100, 2}}, {{10, 92}}},
        {12, {{0, 10}, {8, 6}}, {{0, 10}, {8, 6}}},  // the blocks overlap in 8 and 9
        {12, {{0, 10}, {2, 3}}, {{0, 10}}},
        {12, {{0, 10}, {10, 2}}, {{0, 12}}},
        {4, {{0, 0}, {5, -1}, {6, 1}}, {{6, 1}}},
    };
    // The span is measured from the block's first register to the variable's end, gaps included.
    // With limit 4, 12 and 13 join 10 because 14 - 10 is 4, which reads 11 along; 20 would make it
    // 11 and starts a new block. Lengths of zero and below leave no entry.
    for (const Case &c : cases) {
        info.maxBlockLength = c.limit;
        QList<Keyboard> keys = Keys("V", c.vars);
        ReCreatReadVarList(keys);
        EXPECT_EQ(SpansOf(PLC_driver.readList), c.blocks) << ::testing::PrintToString(c.vars);
    }
}

// ---------------------------------------------------------------- worked examples

TEST_F(ReadPlanTest, PerAreaWorkedExample)
{
    info.maxBlockLength = 4;
    const QList<Keyboard> keys = {Key("V", 10, 1), Key("M", 5, 1), Key("V", 12, 2), Key("M", 3, 1),
                                  Key("V", 20, 1), Key("X", 0, 40), Key("AI", 0, 1)};
    // The output follows the area table, not the host's order: X comes first although it was
    // listed sixth. Its 40 bits are cut at 32, giving 4 bytes and 1 byte. M 3 and M 5 share byte
    // 0, and V 10 to 13 exactly fill the limit of 4.
    EXPECT_EQ(Rebuild(keys, 6), Blocks({Block("X", 1, 0, 4), Block("X", 1, 32, 1), Block("M", 1, 0, 1),
                                        Block("V", 1, 10, 4), Block("V", 1, 20, 1), Block("AI", 1, 0, 1)}));
}

TEST_F(ReadPlanTest, PerStationWorkedExample)
{
    info.maxBlockLength = 4;
    info.multiStation = 1;
    const QList<Keyboard> keys = {Key("V", 10, 1, 2), Key("V", 12, 2, 1), Key("M", 3, 1, 1), Key("V", 11, 1, 2)};
    // Groups come in the order their area and station first appear. V 10 and V 11 of station 2
    // join although two other entries lie between them, while V 12 of station 1 stays apart
    // although its address is the next one.
    EXPECT_EQ(Rebuild(keys, 3), Blocks({Block("V", 2, 10, 2), Block("V", 1, 12, 2), Block("M", 1, 0, 1)}));
}

// Equal addresses keep host order per area, but come latest first per station.
TEST_F(ReadPlanTest, TieOrderDiffersBetweenTheGroupings)
{
    info.maxBlockLength = 4;
    const QList<Keyboard> keys = {Key("V", 0, 1), Key("V", 2, 1), Key("V", 2, 3)};
    // Host order takes the short variable at 2 first: it ends at 3 and grows the block to 0 to 2.
    // The long one then ends at 5, past the limit of 4, and needs its own block.
    EXPECT_EQ(Rebuild(keys), Blocks({Block("V", 1, 0, 3), Block("V", 1, 2, 3)}));
    info.multiStation = 1;
    // Here the long variable at 2 comes first and cannot join register 0, so it opens a block; the
    // short one then lies inside it and adds nothing. Station 0 is what these keys carry when none
    // is given.
    EXPECT_EQ(Rebuild(keys), Blocks({Block("V", 0, 0, 1), Block("V", 0, 2, 3)}));
}

TEST_F(ReadPlanTest, PerAreaOrderStationsAndFiltering)
{
    info.maxBlockLength = 4;
    info.defaultStation = 7;
    const QList<Keyboard> keys = {
        Key("S", 0, 1, 3),  Key("SM", 8, 1, 4), Key("x", 0, 1),   Key("V", 5, 2, 9), Key("V", 5, 2, 9),
        Key("V", 30, 0),    Key("V", 40, -2),   Key("M", 16, 0),  Key("V", -3, 2),   Key("M", -8, 4),
        Key("V", INT_MAX - 1, 4), Key("CCV", 0, 4), Key("Y", 0, 32)};
    // The stations in the keys are ignored in this mode: every block has station 7. The two equal
    // V variables become one block. Unknown areas, empty or negative lengths and negative
    // addresses are dropped, as is an address near INT_MAX, where adding the length would overflow
    // an int.
    EXPECT_EQ(Rebuild(keys), Blocks({Block("Y", 7, 0, 4), Block("SM", 7, 8, 1), Block("S", 7, 0, 1),
                                     Block("V", 7, 5, 2), Block("CCV", 7, 0, 4)}));
}

TEST_F(ReadPlanTest, PerStationKeepsEveryAreaAndStationApart)
{
    info.multiStation = 1;
    // Station 255 of V and station 0 of AI, the next area, stay two groups.
    const QList<Keyboard> keys = {Key("AQ", 3, 1, 4), Key("V", 10, 1, 255), Key("AI", 11, 1, 0),
                                  Key("V", 11, 1, 1), Key("V", 12, 1, 255), Key("AQ", 4, 1, 4),
                                  Key("x", 0, 1, 1),  Key("V", 13, 0, 1), Key("SM", 0, 1, 255),
                                  Key("S", 0, 1, 0)};
    // V 10 and 12 of station 255 merge and read register 11 along, yet station 1 still gets its
    // own block for 11: data from one station cannot serve another. The empty V 13 and the unknown
    // area open no group.
    EXPECT_EQ(Rebuild(keys), Blocks({Block("AQ", 4, 3, 2), Block("V", 255, 10, 3), Block("AI", 0, 11, 1),
                                     Block("V", 1, 11, 1), Block("SM", 255, 0, 1), Block("S", 0, 0, 1)}));
}

TEST_F(ReadPlanTest, LongVariablesAreCutAtTheBlockLength)
{
    info.maxBlockLength = 125;
    EXPECT_EQ(Rebuild({Key("V", 100, 300)}),
              Blocks({Block("V", 1, 100, 125), Block("V", 1, 225, 125), Block("V", 1, 350, 50)}));
    info.maxBlockLength = 4;
    // Both variables are exactly as long as the limit, 4 registers and 32 bits, so neither is cut.
    EXPECT_EQ(Rebuild({Key("V", 0, 4), Key("M", 0, 32)}), Blocks({Block("M", 1, 0, 4), Block("V", 1, 0, 4)}));
    info.multiStation = 1;
    // M 1 with 40 bits is cut into 32 bits from bit 1 and 8 bits from bit 33. The first widens to
    // bytes 0 to 4, ending at bit 40; the second ends at 41, so it opens a block at bit 32 with 2
    // bytes, and the two overlap in one byte.
    EXPECT_EQ(Rebuild({Key("V", 0, 9, 2), Key("M", 1, 40, 2)}),
              Blocks({Block("V", 2, 0, 4), Block("V", 2, 4, 4), Block("V", 2, 8, 1), Block("M", 2, 0, 5),
                      Block("M", 2, 32, 2)}));
}

TEST_F(ReadPlanTest, PieceRecordsCarryTheCyclicIdentity)
{
    info.hostRef1 = 11;
    info.hostRef2 = 22;
    Keyboard key = Key("TCV", 3, 2);
    key.auxText = QString::fromLatin1("boiler");
    key.keyText1 = QString::fromLatin1("ignored");
    QList<Keyboard> keys = {key};
    ASSERT_EQ(ReCreatReadVarList(keys), 1);
    const RW_VAR &b = PLC_driver.readList.first();
    // Type 0 with id -1 marks a record of the cyclic plan. The host references come from the
    // communication settings and not from the variable.
    EXPECT_EQ(b.requestType, 0);
    EXPECT_EQ(b.requestId, -1);
    EXPECT_EQ(b.rwMode, 0);
    EXPECT_EQ(b.hostRef1, 11);
    EXPECT_EQ(b.hostRef2, 22);
    EXPECT_EQ(b.spare1 | b.spare2 | b.spare3 | b.spare4, 0);
    EXPECT_EQ(b.auxText, QString::fromLatin1("boiler"));
    EXPECT_TRUE(b.data.isEmpty());
}

TEST_F(ReadPlanTest, RebuildReplacesTheListAndRestartsTheRoundCount)
{
    // Registers 0 and 50 are too far apart for the fixture's block length, so the list starts with
    // two entries, and a rebuild that appended would be noticed.
    ASSERT_EQ(Rebuild({Key("V", 0, 1), Key("V", 50, 1)}).size(), 2u);
    PLC_driver.roundCount = 3;
    info.scanComplete = 1;
    EXPECT_EQ(Rebuild({Key("AI", 0, 1)}), Blocks({Block("AI", 1, 0, 1)}));
    EXPECT_EQ(PLC_driver.roundCount, 0);
    EXPECT_EQ(info.scanComplete, 0);

    // The marks are set again so that the empty rebuild can be told apart from the one before: it
    // empties the list but leaves the round count and the scan flag alone.
    PLC_driver.roundCount = 3;
    info.scanComplete = 1;
    EXPECT_EQ(Rebuild({}, 0), Blocks());
    EXPECT_EQ(PLC_driver.roundCount, 3);
    EXPECT_EQ(info.scanComplete, 1);
}

TEST_F(ReadPlanTest, NothingHappensBeforeSetComInfo)
{
    // An entry placed by hand shows that the call returns before it clears the list, rather than
    // planning nothing.
    PLC_driver.readList.append(Var("V", 0, 1));
    PLC_driver.comInfo = 0;
    QList<Keyboard> keys = {Key("V", 0, 1)};
    EXPECT_EQ(ReCreatReadVarList(keys), 0);
    EXPECT_EQ(PLC_driver.readList.size(), 1);
}

TEST_F(ReadPlanTest, BlockLengthBelowOneCountsAsOne)
{
    for (int n : {0, -5}) {
        info.maxBlockLength = n;
        info.multiStation = 0;
        // With one byte as the limit, M 3 with 9 bits is cut into 8 bits from bit 3 and one bit at
        // 11. The first piece widens to bits 0 to 15, which already hold bit 11, so a single block
        // of 2 bytes remains.
        EXPECT_EQ(Rebuild({Key("V", 0, 2), Key("M", 3, 9)}),
                  Blocks({Block("M", 1, 0, 2), Block("V", 1, 0, 1), Block("V", 1, 1, 1)}));
        info.multiStation = 1;
        EXPECT_EQ(Rebuild({Key("V", 0, 2, 3)}), Blocks({Block("V", 3, 0, 1), Block("V", 3, 1, 1)}));
    }
}

// A block length above the Modbus limits still yields blocks that one request carries.
TEST_F(ReadPlanTest, BlocksAreCappedAtOneRequest)
{
    info.maxBlockLength = 1000;
    // The cap also holds for merging: AI 0 and AI 200 would span 201 registers, within the 1000
    // asked for but over the 125 one request carries.
    EXPECT_EQ(Rebuild({Key("V", 0, 300), Key("AI", 0, 1), Key("AI", 200, 1)}),
              Blocks({Block("V", 1, 0, 125), Block("V", 1, 125, 125), Block("V", 1, 250, 50),
                      Block("AI", 1, 0, 1), Block("AI", 1, 200, 1)}));
    // 1993 bits from bit 7 end exactly at bit 2000: 250 bytes.
    EXPECT_EQ(Rebuild({Key("M", 7, 4000)}),
              Blocks({Block("M", 1, 0, 250), Block("M", 1, 2000, 250), Block("M", 1, 3992, 2)}));
    // Bit 1999 ends at 2000 and just fits beside bit 0 in 250 bytes; bit 2000 would need one bit
    // more and opens the next block.
    EXPECT_EQ(Rebuild({Key("M", 0, 1), Key("M", 1999, 1), Key("M", 2000, 1)}),
              Blocks({Block("M", 1, 0, 250), Block("M", 1, 2000, 1)}));
}

// Random host lists over many block lengths: every block must go out as one
// request, and every unit of every variable that the mirror can hold must be
// read by a block of its own area and station.
// A variable reaching far past what the wire can address would be cut into
// one piece per block length: with a length near INT_MAX, hundreds of
// millions of pieces, more than a rebuild's memory holds. Only the part a
// frame can carry is planned, and every block lies inside the 16-bit wire
// address space.
TEST_F(ReadPlanTest, OnlyWhatTheWireCanAddressIsPlanned)
{
    struct Case
    {
        const char *area;
        int address;
        int length;
        int maxBlockLength;
        int multiStation;
    } cases[] = {
        { "V", 0, INT_MAX, 1, 0 },
        { "M", 0, INT_MAX, 1, 0 },
        { "V", 100, INT_MAX - 100, 1, 1 },
        { "S", 7, INT_MAX - 7, 1, 1 },
        { "V", 0, 200000, 125, 0 },
        { "X", 65000, 8000, 10, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        info.maxBlockLength = c.maxBlockLength;
        info.multiStation = c.multiStation;
        QList<Keyboard> keys;
        // Where a length comes close to INT_MAX, address plus length still fits an int, for
        // example 100 + (INT_MAX - 100). The cases thus test the size of the plan and not an
        // overflowing sum.
        keys.append(Key(c.area, c.address, c.length, 1));
        const int blocks = ReCreatReadVarList(keys);
        EXPECT_EQ(blocks, PLC_driver.readList.size());
        EXPECT_LE(blocks, 0x10000);
        for (const RW_VAR &b : PLC_driver.readList) {
            const AreaInfo *area = FindArea(b.areaName);
            ASSERT_TRUE(area != nullptr);
            // Bit blocks count their length in bytes but their address in bits, so the length is
            // multiplied by 8 before the two are added. The 64-bit sum cannot wrap and hide a
            // block that leaves the address space.
            const qint64 units = area->kind == BitArea ? 8LL * b.length : b.length;
            EXPECT_LE(area->wireBase + static_cast<qint64>(b.address) + units, 0x10000LL)
                << b.areaName.toStdString() << " " << b.address << "+" << b.length;
        }
    }
}

TEST_F(ReadPlanTest, EveryBlockIsSentAndEveryVariableIsCovered)
{
    static const char *const kNames[] = {"X", "Y", "M", "SM", "S", "T", "C", "V", "AI", "AQ", "TCV", "CCV", "SV"};
    std::mt19937 random(20240611);
    // Values below 1 must act as 1; the others lie around 125 registers and 250 bytes, where the
    // limits for words and bits take hold.
    for (int n : {-3, 0, 1, 3, 8, 124, 125, 126, 249, 250, 251, 1000, 100000}) {
        for (int multi : {0, 1}) {
            info.maxBlockLength = n;
            info.multiStation = multi;
            QList<Keyboard> keys;
            for (int i = 0; i < 150; ++i) {
                // About one variable in four may reach 3000 units, long enough to be cut under
                // many of the limits; the rest stay at 40 or less, so that merging gets its share.
                const int lengthCap = (random() % 4 == 0) ? 3000 : 40;
                keys.append(Key(kNames[random() % 13], static_cast<int>(random() % 4000),
                                static_cast<int>(random() % lengthCap) + 1, static_cast<int>(random() % 3)));
            }
            ASSERT_GT(ReCreatReadVarList(keys), 0);

            std::map<std::pair<std::string, int>, std::vector<bool>> covered;
            const int effective = n < 1 ? 1 : n;
            for (const RW_VAR &block : PLC_driver.readList) {
                const bool bits = IsBitArea(FindArea(block.areaName));
                const int units = bits ? 8 * block.length : block.length;
                ASSERT_GE(block.length, 1);
                if (bits) {
                    ASSERT_EQ(block.address % 8, 0);
                    // The one extra byte comes from widening: a piece of 8 * n bits that starts at
                    // bit 7 of a byte touches n + 1 bytes. The cap of one request holds even then.
                    ASSERT_LE(block.length, std::min(effective + 1, lnmodbus::kMaxReadBits / 8));
                } else {
                    ASSERT_LE(block.length, std::min(effective, lnmodbus::kMaxReadRegisters));
                }
                RW_VAR copy = block;
                // The queue is emptied first, so a size of 1 means that this very block was turned
                // into a frame.
                PLC_driver.sendQueue.clear();
                ReadRegister(&copy);
                ASSERT_EQ(PLC_driver.sendQueue.size(), 1) << block.areaName.toStdString() << " " << block.length;
                // Coverage is kept per area and station. A block read from another station must
                // not count for a variable, even at the same address.
                std::vector<bool> &mask = covered[std::make_pair(block.areaName.toStdString(), block.station)];
                if (mask.size() < static_cast<size_t>(block.address + units))
                    mask.resize(block.address + units, false);
                for (int u = 0; u < units; ++u)
                    mask[block.address + u] = true;
            }
            PLC_driver.sendQueue.clear();
            for (const Keyboard &key : keys) {
                const int station = multi ? key.station : info.defaultStation;
                const std::vector<bool> &mask = covered[std::make_pair(key.areaName.toStdString(), station)];
                // Only units inside the area are demanded. A variable that starts past the end
                // gives an end at or below its address, and the loop checks nothing.
                const int end = std::min(key.address + key.length, FindArea(key.areaName)->capacity);
                for (int u = key.address; u < end; ++u)
                    ASSERT_TRUE(u < static_cast<int>(mask.size()) && mask[u])
                        << key.areaName.toStdString() << " " << key.address << "+" << key.length << " n=" << n;
            }
        }
    }
}

// Rebuilds on a host thread while the cycle runs: the sanitizer suites watch the locking.
TEST_F(ReadPlanTest, RebuildWhileTheCycleRuns)
{
    info.retryLimit = 0;
    std::atomic<bool> stop(false);
    std::thread host([&stop] {
        QList<Keyboard> a = {Key("V", 0, 3), Key("M", 0, 20), Key("AI", 4, 1)};
        QList<Keyboard> b = {Key("X", 8, 4)};
        for (int i = 0; i < 300; ++i)
            ReCreatReadVarList(i % 2 ? a : b);
        // Set only after the last rebuild, so the loop below keeps the cycle going for as long as
        // the host thread may still replace the list.
        stop = true;
    });
    int frames = 0;
    // The second condition covers a host thread that finishes early: ten frames must still be
    // built and answered before the cycle stops.
    while (!stop || frames < 10) {
        Protocol *p = ComCommunication();
        if (!p)
            continue;
        ++frames;
        const bool bits = p->frame.at(1) == 0x01;
        const int count = static_cast<int>(p->var.length);
        // The reply must match the size asked for: the length counts bytes for coils but registers
        // of two bytes for words. The frame's own record is used, since the list may have been
        // replaced since the request was made.
        QByteArray reply = ReadReply(p->var.station, p->frame.at(1), QByteArray(bits ? count : 2 * count, '\0'));
        DataCom(&reply);
    }
    // From here on the list is read directly, which is only sound once no other thread can rebuild
    // it.
    host.join();
    EXPECT_GE(frames, 10);

    // The cycle rotates the blocks; the set it ends with is one of the two plans.
    auto sorted = [](QList<RW_VAR> list) {
        std::vector<std::string> out;
        for (const RW_VAR &v : list)
            out.push_back(v.areaName.toStdString() + std::to_string(v.address) + "/" + std::to_string(v.length));
        std::sort(out.begin(), out.end());
        return out;
    };
    // Copied before the reference plans are made, because each of those rebuilds replaces the
    // list.
    const std::vector<std::string> ended = sorted(PLC_driver.readList);
    QList<Keyboard> a = {Key("V", 0, 3), Key("M", 0, 20), Key("AI", 4, 1)};
    QList<Keyboard> b = {Key("X", 8, 4)};
    ReCreatReadVarList(a);
    const std::vector<std::string> planA = sorted(PLC_driver.readList);
    ReCreatReadVarList(b);
    const std::vector<std::string> planB = sorted(PLC_driver.readList);
    EXPECT_TRUE(ended == planA || ended == planB) << ended.size() << " blocks";
}

// Units beyond an area's mirror could never be shown to the host: they are not read.
TEST_F(ReadPlanTest, VariablesAreClippedToTheAreasMirror)
{
    info.maxBlockLength = 125;
    const QList<Keyboard> keys = {Key("V", 14840, 100, 2), Key("C", 250, 100, 2), Key("SV", 300, 4, 2)};
    // V 14840 keeps the 8 registers up to the area's end. C 250 loses what lies past its area and
    // widens down to bit 248, leaving one byte. SV 300 starts outside its area and vanishes. The
    // order of the two blocks swaps below, where the host's order counts instead of the table's.
    EXPECT_EQ(Rebuild(keys), Blocks({Block("C", 1, 248, 1), Block("V", 1, 14840, 8)}));
    info.multiStation = 1;
    EXPECT_EQ(Rebuild(keys), Blocks({Block("V", 2, 14840, 8), Block("C", 2, 248, 1)}));
}

namespace {

// The plan as a comparison sort gives it, written apart from the driver's
// bucketing: the clipped variables cut into pieces, the pieces ordered by
// group, address and host order (per station: latest first on equal
// addresses), then merged. Groups: the areas in table order per area, the
// (area, station) pairs in order of first appearance per station.
Blocks ReferencePlan(const QList<Keyboard> &keys, int n, bool multi, int defaultStation)
{
    // A cut but not yet widened part of a variable. The order field is the variable's index in the
    // host's list and decides between equal addresses.
    struct Piece
    {
        int group, order, address, length, station;
        std::string area;
        bool bits;
    };
    const int blockLength = std::max(n, 1);
    const int wordLimit = std::min(blockLength, 125);
    const int bitMergeLimit = 8 * std::min(blockLength, 250);
    // Widening to the byte can add up to 7 bits in front, so a piece may hold at most 1993 bits:
    // from bit 7 it ends at 2000, one full request. At block length 249 the limit is still 8 * 249
    // = 1992; from 250 on the cap applies.
    const int bitCutLimit = static_cast<int>(std::min<long long>(8LL * blockLength, 2000 - 7));
    std::map<std::pair<int, int>, int> groupOf;
    std::vector<Piece> pieces;
    for (int i = 0; i < keys.size(); ++i) {
        const Keyboard &k = keys.at(i);
        const AreaInfo *area = FindArea(k.areaName);
        if (!area || k.length <= 0 || k.address < 0 || k.address >= area->capacity)
            continue;
        // The room left in the area is computed by subtraction, after the address was checked
        // against the capacity; address plus length could overflow for long variables.
        const int length = std::min(k.length, area->capacity - k.address);
        const int station = multi ? k.station : defaultStation;
        // A new pair gets the number of pairs seen so far, and emplace leaves a known pair's
        // number alone. V of station 2, V of station 1 and M of station 1 become 0, 1 and 2.
        // Dropped variables never get here, so they claim no number.
        const int group =
            multi ? groupOf.emplace(std::make_pair(area->id, station), static_cast<int>(groupOf.size())).first->second
                  : area->id;
        const bool bits = IsBitArea(area);
        const int limit = bits ? bitCutLimit : wordLimit;
        for (int at = 0; at < length; at += limit)
            pieces.push_back(Piece{ group, i, k.address + at, std::min(limit, length - at), station,
                                    k.areaName.toStdString(), bits });
    }
    // Pieces of one variable differ in address and pieces of different variables differ in order,
    // so no two keys are equal. The result is therefore fully determined although std::sort is not
    // stable.
    std::sort(pieces.begin(), pieces.end(), [&](const Piece &a, const Piece &b) {
        return std::make_tuple(a.group, a.address, multi ? -a.order : a.order)
             < std::make_tuple(b.group, b.address, multi ? -b.order : b.order);
    });
    Blocks out;
    // Must match no real group: the first piece has to open a block, since out.back() needs an
    // entry to extend.
    int group = -1;
    long long start = 0, units = 0;
    for (const Piece &p : pieces) {
        const int unit = p.bits ? 8 : 1;
        const long long end = static_cast<long long>(p.address) + p.length;
        if (p.group == group) {
            const long long blockEnd = start + unit * units;
            // The end of the widened block counts here, even when that block is over the merge
            // limit: bits 3 to 34 under a limit of 32 read 5 bytes, so a later bit 36 costs
            // nothing.
            if (p.address < blockEnd && end <= blockEnd)
                continue;
            // A piece that gets this far ends past the block, so a merge can only make it longer.
            // The distance runs from the block's byte-aligned start, and any gap between is read
            // along.
            if (end - start <= (p.bits ? bitMergeLimit : wordLimit)) {
                units = (end - start + unit - 1) / unit;
                std::get<3>(out.back()) = static_cast<int>(units);
                continue;
            }
        }
        group = p.group;
        start = p.address - p.address % unit;
        // The bits in front of the piece within its first byte are counted before rounding up.
        // Bits 13 to 37 start at 8 and give (5 + 25 + 7) / 8 = 4 bytes; for words the unit is 1
        // and nothing changes.
        units = (p.address % unit + p.length + unit - 1) / unit;
        out.push_back(Block(p.area, p.station, static_cast<int>(start), static_cast<int>(units)));
    }
    return out;
}

}  // namespace

// Random host lists crowded at the ends of the areas, with duplicates, several
// stations (255 among them) and pieces of every length around the limits: the
// plan is the one the comparison sort above gives, block for block.
TEST_F(ReadPlanTest, PlanMatchesAComparisonSortOfThePieces)
{
    static const char *const kNames[] = {
        "X", "Y", "M", "SM", "S", "T", "C", "V", "AI", "AQ", "TCV", "CCV", "SV", "x"
    };
    std::mt19937 random(20251226);
    info.defaultStation = 3;
    for (int n : { 1, 3, 4, 8, 124, 125, 126, 250, 251, 1000 }) {
        for (int multi : { 0, 1 }) {
            info.maxBlockLength = n;
            info.multiStation = multi;
            QList<Keyboard> keys;
            for (int i = 0; i < 400; ++i) {
                // Repeats give equal addresses within a group, the case where host order and
                // latest first lead to different plans.
                if (!keys.isEmpty() && random() % 8 == 0) {  // the same variable again
                    keys.append(keys.at(static_cast<int>(random() % keys.size())));
                    continue;
                }
                const char *name = kNames[random() % 14];
                const AreaInfo *area = FindArea(QString::fromLatin1(name));
                // The name x has no area; 100 only gives it addresses to draw from, and both plans
                // must leave such variables out.
                const int capacity = area ? area->capacity : 100;
                // Besides empty variables and the edges of a byte, these are the lengths at which
                // a cut starts: n and n + 1 for registers, 8 * n and 8 * n + 1 for bits.
                const int lengths[] = { 0, 1, 2, 7, 8, 9, n, n + 1, 8 * n, 8 * n + 1, 300 };
                const int length = lengths[random() % 11];
                int address;
                switch (random() % 4) {
                case 0: address = static_cast<int>(random() % 16); break;                 // the area's start
                case 1: address = capacity - 1 - static_cast<int>(random() % 16); break;  // its end
                // Ends the variable one unit before the area's end, at it or one past it. When the
                // length exceeds the capacity the address turns negative, and the variable must be
                // dropped.
                case 2: address = capacity - length + static_cast<int>(random() % 3) - 1; break;
                default: address = static_cast<int>(random() % static_cast<unsigned>(capacity)); break;
                }
                const int stations[] = { 0, 1, 2, 255 };
                keys.append(Key(name, address, length, stations[random() % 4]));
            }
            EXPECT_EQ(Rebuild(keys), ReferencePlan(keys, n, multi != 0, info.defaultStation))
                << "maxBlockLength " << n << (multi ? ", per station" : ", per area");
        }
    }
}
