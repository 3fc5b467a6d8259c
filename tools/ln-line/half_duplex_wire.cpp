#include "half_duplex_wire.h"

#include <algorithm>

namespace lnline {

const char *const kClean = "";
const char *const kGarbled = "garbled";
const char *const kNoise = "noise";
const char *const kInserted = "inserted";
const char *const kDropped = "dropped";

HalfDuplexWire::HalfDuplexWire(int64_t charNs, uint64_t seed)
    : toSlave('M', seed), toMaster('S', seed ^ 0x9e3779b97f4a7c15ull), charNs_(charNs)
{
}

void HalfDuplexWire::schedule(Direction &d, uint8_t byte, int64_t t, bool misread, double noise, double drop,
                              LineStats *stats, int64_t senderCharNs)
{
    const ByteFate fate = d.faults.fate(byte, noise, drop);
    WireByte b{ 0, fate.byte, kClean, false };
    if (misread) {
        b.byte = Misread(byte);
        b.mark = kGarbled;
        ++stats->garbled;
        ++stats->mismatched;
    } else if (fate.dropped) {
        b.mark = kDropped;
        ++stats->dropped;
    } else if (fate.flipped || fate.inserted) {
        b.mark = fate.flipped ? kNoise : kClean;
        ++stats->noised;
        stats->inserted += fate.inserted ? 1 : 0;
    }
    // A sender's UART clocks its bytes out at its own rate, whatever the
    // receiver is set to: timed at the wire's, a faster sender's bytes would
    // pile up and reach the receiver long after it had stopped sending.
    const int64_t charNs = misread && senderCharNs > 0 ? senderCharNs : charNs_;
    b.due = std::max(t, d.lastDue) + charNs;
    push(d, b, stats);
    if (fate.inserted && !misread)
        push(d, WireByte{ d.lastDue + charNs_, fate.stray, kInserted, false }, stats);
}

// Queues a byte, garbling it and whatever of the other direction's bytes it
// overlaps on the wire.
void HalfDuplexWire::push(Direction &d, WireByte b, LineStats *stats)
{
    Direction &other = &d == &toSlave ? toMaster : toSlave;
    // Due times rise along a queue, so the walk from the newest can stop early. With charNs_ 1000
    // and b due at 5000, bytes due from 4001 to 5999 overlap.
    for (auto it = other.queue.rbegin(); it != other.queue.rend() && it->due > b.due - charNs_; ++it) {
        if (it->due - b.due >= charNs_)
            continue;
        for (WireByte *w : { &*it, &b }) {
            if (w->collided)
                continue;
            // Set once per byte, so a byte that overlaps two others is garbled and counted only
            // once.
            w->collided = true;
            w->byte = Collided(w->byte);
            if (w->mark != kDropped)
                w->mark = kGarbled;
            ++stats->garbled;
            ++stats->collisions;
        }
    }
    d.lastDue = b.due;
    d.queue.push_back(b);
}

// The front of each queue is its earliest byte; the result is never later than the value passed
// in.
int64_t HalfDuplexWire::nextDue(int64_t otherwise) const
{
    int64_t next = otherwise;
    if (!toSlave.queue.empty())
        next = std::min(next, toSlave.queue.front().due);
    if (!toMaster.queue.empty())
        next = std::min(next, toMaster.queue.front().due);
    return next;
}

} // namespace lnline
