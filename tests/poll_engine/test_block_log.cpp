// ln-poll's block log on its own: which values a write keeps from being
// valid, and for how long. Blocks are recorded as the engine records them:
// a good read (code 1) of a request numbered seq as it went out.
#include "block_log.h"
#include "variables.h"

#include "Korlund_LN_Series.h"

#include <gtest/gtest.h>

namespace {

using lnpoll::BlockKey;
using lnpoll::BlockLog;

lnpoll::Variable Register(int station, int address)
{
    lnpoll::Variable v;
    v.area = "V";
    v.areaId = AREA_V;
    v.address = address;
    v.station = station;
    return v;
}

bool Valid(const BlockLog &log, int station, int address)
{
    return log.validity(Register(station, address), 1000, 60000).valid;  // read 500 ms ago: young enough
}

void ReadWell(BlockLog &log, int station, int64_t seq)
{
    log.record(BlockKey{ station, "V", 0, 4 }, LN_DATACOM_GOOD, 100, 500, seq);
}

}  // namespace

// Every controller carries out a broadcast write, so in multi-station mode
// it holds the cell at every station the log knows, not only at the default
// one, until each station's block is read again after the write.
TEST(BlockLog, ABroadcastWriteHoldsTheCellAtEveryStation)
{
    BlockLog log;
    ReadWell(log, 1, 1);
    ReadWell(log, 2, 2);
    ReadWell(log, 3, 3);
    log.hold(7, 0, "V", 1, 1, 1);
    for (int station : { 1, 2, 3 })
        EXPECT_FALSE(Valid(log, station, 1)) << "station " << station;
    EXPECT_TRUE(Valid(log, 2, 0));
    log.release(7, 4);
    ReadWell(log, 2, 5);
    EXPECT_TRUE(Valid(log, 2, 1));
    EXPECT_FALSE(Valid(log, 3, 1)) << "station 3 was not read again";
}

// A write given up leaves its value in the mirror until the cell is read
// again; a later write to the cell that the driver refuses changes nothing
// of that.
TEST(BlockLog, ARefusedWriteKeepsAnEarlierGivenUpOnesHold)
{
    BlockLog log;
    ReadWell(log, 1, 1);
    log.hold(1, 1, "V", 2, 1, 1);
    log.release(1, 2);  // given up in exchange 2
    log.hold(2, 1, "V", 2, 1, 1);
    log.drop(2);  // refused
    EXPECT_FALSE(Valid(log, 1, 2));
    ReadWell(log, 1, 3);
    EXPECT_TRUE(Valid(log, 1, 2));
}
