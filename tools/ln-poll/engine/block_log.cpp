/*
 * Keeps a record for each block read and a hold for each cell written, and judges from both
 * whether a variable's value can be shown as the controller's. A write enters with hold() and
 * leaves through release() or drop() under the same id; a released cell stays held until record()
 * sees a good read from a later exchange. loss() and doubt() withdraw trust from earlier reads,
 * and validity() brings it all together. Exchange numbers decide what came before what; the clock
 * serves only for age. Nothing here locks, so callers on several threads must take turns.
 */
#include "block_log.h"

#include "Korlund_LN_Series.h"
#include "variables.h"

#include <algorithm>

namespace lnpoll {

void BlockLog::sample(BlockRecord *r, int64_t us)
{
    // The first reply sets both bounds: compared with the initial 0, the least time would stay 0
    // for good.
    r->minUs = r->replies == 0 ? us : std::min(r->minUs, us);
    r->maxUs = r->replies == 0 ? us : std::max(r->maxUs, us);
    ++r->replies;
    r->times.add(us);
}

void BlockLog::record(const BlockKey &key, int code, int64_t replyUs, int64_t nowMs, int64_t seq)
{
    BlockRecord &r = blocks_[key];
    ++r.requests;
    if (replyUs >= 0)
        sample(&r, replyUs);
    if (code == LN_DATACOM_GOOD && !held_.empty()) {
        // Cells sort by station, area and address, so the walk covers just this block's cells. A
        // write that finished in exchange 7 is cleared by a read numbered 8 or more; a read
        // numbered 7 or less may have gone out before the write was done.
        auto it = held_.lower_bound(Cell{ key.station, key.area, key.first });
        while (it != held_.end() && it->first.station == key.station && it->first.area == key.area
               && it->first.address < key.first + key.count) {
            if (it->second.open == 0 && it->second.finishedSeq < seq)
                it = held_.erase(it);
            else
                ++it;
        }
    }
    if (code == LN_DATACOM_GOOD) {
        r.lastGoodMs = nowMs;
        r.lastGoodSeq = seq;
        r.lastGivenUp = false;
        r.doubted = false;
    } else if (code == LN_DATACOM_RETRY) {
        // A retry leaves lastGivenUp and the last good read alone: the block is judged by how the
        // exchange ends in the end.
        ++r.retries;
    } else {
        ++r.giveUps;
        r.lastGivenUp = true;
    }
}

void BlockLog::hold(int id, int station, const std::string &area, int first, int count, int fallbackStation)
{
    std::vector<int> stations;
    if (station != 0) {
        stations.push_back(station);
    } else {
        // The fallback station comes first, so a broadcast holds cells even while the log knows no
        // blocks; the search keeps a station from being held twice.
        stations.push_back(fallbackStation);
        for (const auto &b : blocks_)
            if (std::find(stations.begin(), stations.end(), b.first.station) == stations.end())
                stations.push_back(b.first.station);
    }
    std::vector<Cell> &cells = writes_[id];
    for (int s : stations) {
        for (int i = 0; i < count; ++i) {
            Cell c{ s, area, first + i };
            // A count, not a flag, since several writes can cover one cell at once.
            ++held_[c].open;
            cells.push_back(c);
        }
    }
}

void BlockLog::release(int id, int64_t seq)
{
    auto w = writes_.find(id);
    if (w == writes_.end())
        return;
    for (const Cell &c : w->second) {
        CellHold &h = held_[c];
        if (h.open > 0)
            --h.open;
        // Never moves back, so when writes overlap the cell waits for a read after the latest of
        // them.
        h.finishedSeq = std::max(h.finishedSeq, seq);
    }
    writes_.erase(w);
}

void BlockLog::drop(int id)
{
    auto w = writes_.find(id);
    if (w == writes_.end())
        return;
    for (const Cell &c : w->second) {
        auto h = held_.find(c);
        // The hold goes only if no other write is open and none has finished before. After a write
        // that finished in exchange 7, a refused one leaves the cell held, still waiting for a
        // read.
        if (h != held_.end() && --h->second.open <= 0 && h->second.finishedSeq < 0)
            held_.erase(h);
    }
    writes_.erase(w);
}

// Must follow the record() of the read it concerns, because a good record clears the mark.
void BlockLog::doubt(const BlockKey &key)
{
    auto it = blocks_.find(key);
    if (it != blocks_.end())
        it->second.doubted = true;
}

bool BlockLog::writing(const Variable &v) const
{
    if (held_.empty())
        return false;
    for (auto it = held_.lower_bound(Cell{ v.station, v.area, v.address });
         it != held_.end() && it->first.station == v.station && it->first.area == v.area
         && it->first.address < v.address + v.count;
         ++it) {
        // Cells that are finished but not yet read back do not count here, though validity() still
        // rejects them.
        if (it->second.open > 0)
            return true;
    }
    return false;
}

void BlockLog::loss(int station, int64_t seq)
{
    if (station == kAllStations) {
        allLossSeq_ = std::max(allLossSeq_, seq);
        return;
    }
    int64_t &s = lossSeq_.emplace(station, -1).first->second;
    s = std::max(s, seq);
}

Validity BlockLog::validity(const Variable &v, int64_t nowMs, int64_t maxAgeMs) const
{
    Validity out;
    out.valid = true;
    int64_t oldest = -1;
    bool everRead = true;
    int64_t lostSeq = allLossSeq_;
    const auto lost = lossSeq_.find(v.station);
    if (lost != lossSeq_.end())
        lostSeq = std::max(lostSeq, lost->second);
    // Every element must lie in a block of the variable's station and area.
    for (int i = 0; i < v.count; ++i) {
        const int address = v.address + i;
        bool covered = false, good = false;
        int64_t lastGood = -1;
        for (const auto &b : blocks_) {
            const BlockKey &k = b.first;
            if (k.station != v.station || k.area != v.area || address < k.first || address >= k.first + k.count)
                continue;
            covered = true;
            // Where blocks overlap, the one read last decides for the element. Its read must be
            // numbered above the last loss; one from the same exchange does not count.
            if (b.second.lastGoodMs > lastGood) {
                lastGood = b.second.lastGoodMs;
                good = !b.second.lastGivenUp && !b.second.doubted && b.second.lastGoodSeq > lostSeq;
            }
        }
        if (!held_.empty() && held_.count(Cell{ v.station, v.area, address }))
            out.valid = false;
        if (!covered || lastGood < 0) {
            everRead = false;
            out.valid = false;
            continue;
        }
        out.valid = out.valid && good;
        // The variable is as old as its oldest element: read at 1000 and 1400, it has an age of
        // 500 at 1500. One element never read makes the age -1.
        oldest = oldest < 0 ? lastGood : std::min(oldest, lastGood);
    }
    out.ageMs = everRead && oldest >= 0 ? nowMs - oldest : -1;
    // Judged now, not when the block was read: a cycle that stopped leaves
    // every value to age past the bound.
    if (out.ageMs > maxAgeMs) {
        out.tooOld = true;
        out.valid = false;
    }
    return out;
}

} // namespace lnpoll
