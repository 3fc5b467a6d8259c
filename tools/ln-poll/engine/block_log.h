// What became of each block of the read list: when it was last read well,
// whether its last attempt was given up, and its request and reply-time
// figures. Variables are mapped back to the blocks that carry them by
// station, area and address range, so a value never read or given up is
// never shown as if it were real.
#ifndef LN_POLL_BLOCK_LOG_H
#define LN_POLL_BLOCK_LOG_H

#include "reply_histogram.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace lnpoll {

struct Variable;

// A block as the driver planned it; first and count in bits or registers.
struct BlockKey
{
    int station = 0;
    std::string area;
    int first = 0;
    int count = 0;
    bool operator<(const BlockKey &o) const
    {
        return std::tie(station, area, first, count) < std::tie(o.station, o.area, o.first, o.count);
    }
};

struct BlockRecord
{
    int64_t requests = 0;    // frames sent for the block
    int64_t retries = 0;     // of them, sent again after a failed exchange
    int64_t giveUps = 0;
    int64_t lastGoodMs = -1; // -1: never read well
    int64_t lastGoodSeq = -1;  // the exchange of that read
    bool lastGivenUp = false;
    int64_t replies = 0;     // reply times taken
    int64_t minUs = 0, maxUs = 0;
    ReplyHistogram times;  // every reply time, in a few KiB however long ln-poll runs
    int64_t medianUs() const { return times.quantile(0.5); }
    int64_t p95Us() const { return times.quantile(0.95); }
    bool doubted = false;    // a copy of an answer came after: its last values may be another block's
};

// Whether a variable's value can be trusted, and how old it is.
struct Validity
{
    bool valid = false;
    int64_t ageMs = -1;   // since the oldest of its blocks was read well; -1: never read
    bool tooOld = false;  // its age is past the bound (and so it is not valid)
};

class BlockLog
{
public:
    // One exchange of a cyclic read: code as DataCom returned it, replyUs
    // the time the reply took (-1 if none came), seq the number of the
    // exchange, counted as its request goes out.
    void record(const BlockKey &key, int code, int64_t replyUs, int64_t nowMs, int64_t seq = 0);
    // A write of count elements from first: the driver puts its values in
    // the mirror as it builds the frame, so they are not the controller's
    // until a block that holds them is read well by a request that went out
    // after the write finished (done or given up). station 0, a broadcast:
    // held at every station the log knows and at `station`.
    void hold(int id, int station, const std::string &area, int first, int count, int fallbackStation);
    // The write finished during exchange seq.
    void release(int id, int64_t seq);
    // The write was refused before anything was queued.
    void drop(int id);
    // A request to the station was given up, or (station kAllStations) the
    // device went away, during exchange seq: no block of the station read
    // before it is the controller's now, until it is read well again.
    void loss(int station, int64_t seq);
    static const int kAllStations = -1;
    // Valid: every element read well after the last loss of its station and
    // the last confirmed write to it, at most maxAgeMs ago.
    Validity validity(const Variable &v, int64_t nowMs, int64_t maxAgeMs) const;
    // Whether a write to some element of the variable has not finished.
    bool writing(const Variable &v) const;
    // The block's last good read may have taken a copy of another answer:
    // not valid until it is read well again.
    void doubt(const BlockKey &key);
    const std::map<BlockKey, BlockRecord> &blocks() const { return blocks_; }

private:
    struct Cell
    {
        int station;
        std::string area;
        int address;
        bool operator<(const Cell &o) const
        {
            return std::tie(station, area, address) < std::tie(o.station, o.area, o.address);
        }
    };
    struct CellHold
    {
        int open = 0;            // writes of the cell not finished yet
        int64_t finishedSeq = -1;  // the exchange the last of them finished in
    };
    void sample(BlockRecord *r, int64_t us);

    std::map<BlockKey, BlockRecord> blocks_;
    std::map<Cell, CellHold> held_;
    std::map<int, std::vector<Cell>> writes_;  // the cells of each write not finished
    std::map<int, int64_t> lossSeq_;           // by station: the exchange of its last loss
    int64_t allLossSeq_ = -1;                  // the last loss of the device itself
};

} // namespace lnpoll

#endif
