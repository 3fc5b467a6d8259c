// The promise, checked: every value shown or served as valid is one the
// controller answered since the last write to it, every write reported done
// is one it carried out, and every block is read well again within a bound
// once the faults are over.
#include "simulation.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace sim {

// An upper bound on the blocks a comma-separated read list needs, with each item split by itself
// and nothing merged between neighbours. An item without a colon, or with a count below 1, counts
// as one element. With a block of 10, an item of 25 registers takes (25 + 9) / 10 = 3 blocks, and
// one of 100 M bits, at 80 to a block, takes 2.
int64_t BlocksAtMost(const std::string &list, int block)
{
    const int64_t registers = std::min(std::max(1, block), 125);
    const int64_t bits = std::min<int64_t>(8 * std::max(1, block), 2000 - 7);
    int64_t blocks = 0;
    for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string item = list.substr(at, comma - at);
        const size_t colon = item.find(':');
        const int64_t count = colon == std::string::npos ? 1 : std::max(1, atoi(item.c_str() + colon + 1));
        const int64_t per = !item.empty() && item[0] == 'M' ? bits : registers;
        blocks += (count + per - 1) / per;
        at = comma + 1;
    }
    return blocks;
}

// Turns element i of a variable into the controller's own cell: V address 10, element 2, is
// register 512 + 12 = 524. For other areas it returns false and leaves out alone; the callers then
// skip the element, so it goes unjudged.
bool CellOf(const lnpoll::Variable &v, int i, Cell *out)
{
    if (v.area == "V") {
        *out = Cell{ false, 0x0200 + v.address + i };
        return true;
    }
    if (v.area == "M") {
        *out = Cell{ true, 0x0C00 + v.address + i };
        return true;
    }
    return false;
}

// A limit of RTU met (a frame no check on the line can tell from a genuine
// one, or an answer later than any wait for it): it ends the run, counted
// apart, before any check judges what it brought.
bool Simulation::atLimit(const lnpoll::Exchange *e)
{
    // The first limit met stays the one reported; later calls only confirm that the run is over.
    if (result_.limited())
        return true;
    std::string what;
    // A probe's reply brings no value to judge. With no exchange given, only the controller's side
    // is checked.
    const bool took =
        e && e->kind != lnpoll::RequestKind::Probe && e->code == LN_DATACOM_GOOD && !e->received.isEmpty();
    // RTU cannot tell an answer later than the reply timeout and the guard
    // from the next request's (the guard is the timeout unless set).
    const int64_t waitNs = 2 * s_.timeoutMs * kMsNs;
    bool pastGuard = false;
    // Comes first because a garbled request that was acted on makes the controller's own record
    // differ from what the engine asked for.
    if (controller_.forgedHeard() > 0) {
        what = "the controller heard a garbled request whose CRC holds";
    } else if (took && !wire_.genuine(e->received)) {
        what = "the engine took a garbled reply whose CRC holds: " + lnpoll::Hex(e->received);
    } else if (took) {
        // frames() is a count, so the newest frame has the index one below it.
        const Wire::Limit l = wire_.limitOf(e->received, static_cast<int>(wire_.frames()) - 1, waitNs);
        if (l == Wire::Limit::PastGuard)
            what = "the engine took an answer to an earlier request that began past the reply timeout and the guard: "
                 + lnpoll::Hex(e->received);
        else if (l == Wire::Limit::UnseenCopy)
            what = "the engine took a copy of an earlier whole answer that came after the line fell silent: "
                 + lnpoll::Hex(e->received);
        // Both late answers and unseen copies are counted under pastGuard; only garbled frames
        // with a good CRC count as collisions.
        pastGuard = l != Wire::Limit::None;
    }
    if (what.empty())
        return false;
    result_.collision = !pastGuard;
    result_.pastGuard = pastGuard;
    char at[96];
    snprintf(at, sizeof at, " (frame %lld, %.3f s)", static_cast<long long>(wire_.frames()),
             static_cast<double>(Now() - clock_.startNs()) / 1e9);
    result_.limitAt = what + at;
    if (verbose_)
        printf("  [a limit of RTU: %s]\n", result_.limitAt.c_str());
    // The run, the engine and the wire each have their own stop, and all three are set so that
    // none carries on with what the frame brought.
    finished_ = true;
    engine_->requestStop();
    wire_.stopNow = true;
    return true;
}

// Holds a write reported done against the controller's record: each element must have been carried
// out with its value at or after queuedNs. An equal value written before that does not count.
void Simulation::checkWriteDone(const lnpoll::Variable &v, int64_t queuedNs)
{
    for (int i = 0; i < static_cast<int>(v.values.size()); ++i) {
        Cell cell;
        if (!CellOf(v, i, &cell))
            continue;
        // Set before the broadcast test, because a broadcast changes the cell as well: from here
        // on answered() refuses what the controller replied earlier.
        confirmed_[cell] = Now();
        if (v.station == 0)
            continue;  // a broadcast has nobody to confirm it
        // Any matching record will do, not just the last. If 7 was carried out at 6 ms and another
        // write put 9 there at 8 ms, the write of 7 was still done.
        bool done = false;
        auto a = controller_.applied().find(cell);
        if (a != controller_.applied().end())
            for (const Stamp &st : a->second)
                done = done || (st.ns >= queuedNs && st.value == v.values[i]);
        if (!done) {
            fail("write " + v.text + " reported done, but the controller never carried out element "
                 + std::to_string(i));
            return;
        }
    }
}

// As ln-poll's loop does: the engine's completions, less those of the
// gateway's clients, which its backend (the engine's observer) keeps.
void Simulation::checkCompletions()
{
    // After a limit the record and the engine may rightly disagree, so nothing is judged any more.
    if (result_.limited())
        return;
    for (const lnpoll::Completion &c : engine_->takeCompletions()) {
        if (c.requestType != 0)
            continue;
        auto it = writes_.find(c.requestId);
        if (c.status != LN_STATUS_COMPLETED) {
            // A write given up may still have been carried out, with only its answer lost. The
            // time goes into givenUp_, which checks of client reads take into account and
            // checkValues does not.
            if (it != writes_.end())
                for (int i = 0; i < static_cast<int>(it->second.var.values.size()); ++i) {
                    Cell cell;
                    if (CellOf(it->second.var, i, &cell))
                        givenUp_[cell] = Now();
                }
            continue;
        }
        // A failed completion with an unknown id is passed over above; one reported done must
        // belong to a write in writes_.
        if (it == writes_.end()) {
            fail("a write nobody made (" + std::to_string(c.requestId) + ") reported done");
            return;
        }
        checkWriteDone(it->second.var, it->second.queuedNs);
        if (!result_.ok)
            return;
    }
    checkClientCompletions();
}

// Plays a gateway client. A write is queued and judged when it finishes. A read is looked up
// first: values served are checked on the spot, a block not polled becomes a one-shot read judged
// later, and one not valid needs no check. Text the engine does not parse is ignored.
void Simulation::clientAsks(const Op &o)
{
    lnpoll::Variable v;
    std::string message;
    const bool write = o.kind == OpKind::ClientWrite;
    if (!engine_->parse(o.text, write, &v, &message))
        return;
    const AreaInfo *area = lnpoll::AreaOf(v.areaId);
    if (area == nullptr)
        return;
    if (write) {
        const std::vector<uint16_t> values(v.values.begin(), v.values.end());
        const int id = gateway_->queueWrite(v.station, area->id, v.address, values);
        // A negative id means nothing was queued, so no answer is awaited.
        if (id >= 0) {
            asks_[id] = ClientAsk{ v, Now(), true };
            // Adds to the allowance in exchangeBound: a bit takes a frame each, while 25 registers
            // with a block of 10 count as 25 / 10 + 1 = 3.
            clientPieces_ += v.bit ? v.count : v.count / std::max(1, s_.block) + 1;
        }
        return;
    }
    std::vector<uint16_t> values;
    const lngateway::Lookup l = gateway_->lookup(v.station, area->id, v.address, v.count, &values);
    if (verbose_)
        printf("  [client read %s: %s]\n", o.text.c_str(),
               l == lngateway::Lookup::Values     ? "served"
               : l == lngateway::Lookup::NotValid ? "not valid"
                                                  : "not polled");
    if (l == lngateway::Lookup::NotPolled) {
        const int id = gateway_->queueOnce(v.station, area->id, v.address, v.count);
        if (id >= 0) {
            asks_[id] = ClientAsk{ v, Now(), false };
            clientPieces_ += v.count / std::max(1, v.bit ? 8 * s_.block : s_.block) + 2;
        }
        return;
    }
    if (l != lngateway::Lookup::Values)
        return;
    // Must come before the loop, which indexes values up to v.count.
    if (static_cast<int>(values.size()) != v.count) {
        fail("a client's read of " + o.text + " served " + std::to_string(values.size()) + " values");
        return;
    }
    for (int i = 0; i < v.count; ++i) {
        Cell cell;
        // The -1 sets no earliest time of its own; only confirmed and given-up writes to the cell
        // limit how old the answer may be.
        if (CellOf(v, i, &cell) && !answered(cell, values[i], -1, true)) {
            fail("a client's read of " + o.text + " served element " + std::to_string(i) + " as "
                 + std::to_string(values[i]) + ", a value the controller never answered since the last write"
                 + " confirmed or given up (now " + std::to_string(controller_.value(cell)) + ")");
            return;
        }
        int64_t ageMs = 0;
        if (CellOf(v, i, &cell) && !young(cell, values[i], &ageMs)) {
            fail("a client's read of " + o.text + " served element " + std::to_string(i) + " as "
                 + std::to_string(values[i]) + ", answered " + std::to_string(ageMs) + " ms ago, past the age bound of "
                 + std::to_string(engine_->maxAgeMs()) + " ms");
            return;
        }
    }
}

// Matches each finished request to the ask with its id. A write done is checked like one of the
// engine's own, a one-shot read against the answers given since it was asked, and a read given up
// has nothing to check.
void Simulation::checkClientCompletions()
{
    std::vector<lngateway::FinishedRequest> done;
    gateway_->takeFinished(&done);
    for (const lngateway::FinishedRequest &g : done) {
        const auto it = asks_.find(g.id);
        if (it == asks_.end()) {
            fail("the gateway answered request " + std::to_string(g.id) + ", which no client has in flight");
            return;
        }
        // Copied, since erasing ends the iterator's life. With the entry gone, a second answer to
        // the same id fails the test above.
        const ClientAsk ask = it->second;
        asks_.erase(it);
        if (verbose_)
            printf("  [client %s %s: %s]\n", ask.write ? "write" : "one-shot", ask.var.text.c_str(),
                   g.done ? "done" : "given up");
        const lnpoll::Variable &v = ask.var;
        if (ask.write && g.done) {
            checkWriteDone(v, ask.queuedNs);
        } else if (ask.write) {
            // As with the engine's own writes, it is unknown whether the controller carried this
            // one out, so older answers stop counting for client reads.
            for (int i = 0; i < static_cast<int>(v.values.size()); ++i) {
                Cell cell;
                if (CellOf(v, i, &cell))
                    givenUp_[cell] = Now();
            }
        } else if (g.done) {
            if (static_cast<int>(g.values.size()) != v.count) {
                fail("a client's one-shot read of " + v.text + " answered with " + std::to_string(g.values.size())
                     + " values");
                return;
            }
            for (int i = 0; i < v.count; ++i) {
                Cell cell;
                // Bounded by the time of asking: a one-shot read must bring a fresh answer, not an
                // equal value from before.
                if (CellOf(v, i, &cell) && !answered(cell, g.values[i], ask.queuedNs, true)) {
                    fail("a client's one-shot read of " + v.text + " answered element " + std::to_string(i) + " as "
                         + std::to_string(g.values[i]) + ", a value the controller never answered since it was"
                         + " asked and the last write (now " + std::to_string(controller_.value(cell)) + ")");
                    return;
                }
            }
        }
        if (!result_.ok)
            return;
    }
}

// True if the controller answered this value later than since, the last confirmed write and, if
// asked for, the last one given up. With a write confirmed at 8 ms, a 7 answered at 6 ms no longer
// counts. Any later answer will do, not only the newest, as the newest may have been lost on the
// line.
bool Simulation::answered(const Cell &cell, int value, int64_t since, bool afterGivenUp) const
{
    const auto c = confirmed_.find(cell);
    if (c != confirmed_.end())
        since = std::max(since, c->second);
    if (afterGivenUp) {
        const auto g = givenUp_.find(cell);
        if (g != givenUp_.end())
            since = std::max(since, g->second);
    }
    auto r = controller_.replied().find(cell);
    if (r == controller_.replied().end())
        return false;
    for (const Stamp &st : r->second)
        if (st.ns > since && st.value == value)
            return true;
    return false;
}

// Takes the latest answer that carried this value and compares its age with the bound. A value
// never answered leaves youngest at INT64_MAX, so the result is false and ageMs is -1.
bool Simulation::young(const Cell &cell, int value, int64_t *ageMs) const
{
    // The controller stamps an answer before it crosses the line, so the age here runs longer than
    // one counted from arrival. With a maximum age of 1000 ms and a timeout of 500 ms the bound is
    // 1700 ms.
    const int64_t boundNs = (engine_->maxAgeMs() + s_.timeoutMs + 200) * kMsNs;
    int64_t youngest = INT64_MAX;
    auto r = controller_.replied().find(cell);
    if (r != controller_.replied().end())
        for (const Stamp &st : r->second)
            if (st.value == value)
                youngest = std::min(youngest, Now() - st.ns);
    *ageMs = youngest == INT64_MAX ? -1 : youngest / kMsNs;
    return youngest <= boundNs;
}

// Judges only what the engine calls valid at this moment; a value marked invalid breaks nothing
// here, and allValid is what asks for its return.
void Simulation::checkValues()
{
    if (result_.limited())
        return;
    for (const lnpoll::Variable &v : reads_) {
        if (!engine_->validity(v).valid)
            continue;
        // A dead station has no answers at all, so being shown valid is already a failure,
        // whatever the value.
        if (s_.dead >= 0 && v.station == s_.dead) {
            fail(v.text + " shown valid, though its station never answered");
            return;
        }
        const std::vector<int> shown = engine_->values(v);
        for (int i = 0; i < v.count; ++i) {
            Cell cell;
            // The last argument is false, unlike for client reads: a write given up does not rule
            // out earlier answers here.
            if (CellOf(v, i, &cell) && !answered(cell, shown[i], -1, false)) {
                fail(v.text + " element " + std::to_string(i) + " shown valid as " + std::to_string(shown[i])
                     + ", a value the controller never answered since the last write confirmed (now "
                     + std::to_string(controller_.value(cell)) + ")");
                return;
            }
            int64_t ageMs = 0;
            if (CellOf(v, i, &cell) && !young(cell, shown[i], &ageMs)) {
                fail(v.text + " element " + std::to_string(i) + " shown valid as " + std::to_string(shown[i])
                     + ", answered " + std::to_string(ageMs) + " ms ago, past the age bound of "
                     + std::to_string(engine_->maxAgeMs()) + " ms");
                return;
            }
        }
    }
}

// The state a run must get back to: each read valid, except those of a dead station, and nothing
// left pending in the engine.
bool Simulation::allValid()
{
    for (const lnpoll::Variable &v : reads_)
        if (!engine_->validity(v).valid && (s_.dead < 0 || v.station != s_.dead))
            return false;
    return engine_->pending() == 0;
}

// How many exchanges every block may take to be read well once the faults
// are over: each block and each piece of what is queued, every try, twice,
// and a probe or two.
int64_t Simulation::exchangeBound() const
{
    // With 6 blocks, no client requests, one write of 25 registers, a block of 10 and 2 retries: 6
    // + 4 + 3 = 13 pieces, and 13 * 3 * 2 + 10 = 88 exchanges. Writes already completed are still
    // in writes_ and counted, which only loosens the bound.
    int64_t pieces = blocksAtMost_ + 4 + clientPieces_;
    // Bits go one to a frame; registers as many as a block holds.
    for (const auto &w : writes_)
        pieces += w.second.var.bit ? static_cast<int64_t>(w.second.var.values.size())
                                   : static_cast<int64_t>(w.second.var.values.size()) / std::max(1, s_.block) + 1;
    return pieces * (s_.retries + 1) * 2 + 10;
}

}  // namespace sim
