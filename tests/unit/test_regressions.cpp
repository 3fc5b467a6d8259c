// Faults the fuzzers found, each reproduced by the input that showed it.
#include "area_map.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

class Regressions : public DriverTest
{
};

// Every block of the cyclic list can go on the line: its coils or registers
// lie inside the 16-bit wire address space.
void ExpectEveryBlockSendable(const QList<RW_VAR> &blocks)
{
    for (const RW_VAR &b : blocks) {
        const AreaInfo *area = FindArea(b.areaName);
        ASSERT_TRUE(area != nullptr);
        const qint64 units = area->kind == BitArea ? 8LL * b.length : b.length;
        EXPECT_LE(area->wireBase + static_cast<qint64>(b.address) + units, 0x10000LL)
            << b.areaName.toStdString() << " " << b.address << "+" << b.length;
    }
}

// A variable reaching far past what the wire can address was cut into one
// piece per block length: with a length near INT_MAX that is hundreds of
// millions of pieces, and the rebuild ran out of memory. Only the part a
// frame can carry is worth planning.
TEST_F(Regressions, RebuildPlansOnlyWhatTheWireCanCarry)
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
        keys.append(Key(c.area, c.address, c.length, 1));
        const int blocks = ReCreatReadVarList(keys);
        EXPECT_EQ(blocks, PLC_driver.readList.size());
        EXPECT_LE(blocks, 0x10000);
        ExpectEveryBlockSendable(PLC_driver.readList);
    }
}

} // namespace
