/*
 * Keeps the account of what the host asked of the engine and checks each callback against it. A
 * request is entered under the id the engine returns, settle takes it out when its completion
 * arrives, and closeBooks reports what is left as lost. For a completed write, the controller's
 * memory is compared with the recent writes to the same elements. One mutex guards all of this
 * state, so the engine's cycle thread and other threads can share a ledger.
 */
#include "write_ledger.h"

#include <cstdio>

namespace soak {

namespace {

// Writes kept per element: far more than reach one element while a write is
// in flight, so a write reported done is always compared with its successors.
const size_t kHistoryDepth = 64;
const size_t kFaultLines = 20;
const size_t kFaultsWithContext = 3;

} // namespace

bool WriteLedger::write(lnpoll::PollEngine &engine, const lnpoll::Variable &v)
{
    // Held across the call: the cycle thread may report the write before
    // SetRegisterData returns, and must find it recorded.
    std::lock_guard<std::mutex> lock(lock_);
    const uint32_t sequence = ++sequence_;
    for (size_t i = 0; i < v.values.size(); ++i) {
        // A write of three values at address 100 is recorded at 100, 101 and 102, all under one
        // sequence number, because later writes may overlap only part of it.
        auto &h = history_[{ { v.station, v.area }, v.address + static_cast<int>(i) }];
        h.push_back(Written{ sequence, v.values[i] });
        if (h.size() > kHistoryDepth)
            h.pop_front();
    }
    const int id = engine.write(v);
    if (id < 0) {
        ++counts_.writesRefused;
        return false;
    }
    ++counts_.writesMade;
    if (!writes_.emplace(id, Pending{ sequence, v }).second)
        note("write id " + std::to_string(id) + " handed out twice");
    return true;
}

bool WriteLedger::readOnce(lnpoll::PollEngine &engine, const lnpoll::Variable &v)
{
    std::lock_guard<std::mutex> lock(lock_);
    const int id = engine.readOnce(v);
    if (id < 0)
        return false;
    ++counts_.oncesMade;
    onces_[id] = v;
    return true;
}

void WriteLedger::settle(const std::vector<lnpoll::Completion> &completions)
{
    std::lock_guard<std::mutex> lock(lock_);
    for (const lnpoll::Completion &c : completions) {
        const bool done = c.status == LN_STATUS_COMPLETED;
        if (c.requestType == lnpoll::kOnceRequestType) {
            // Erasing doubles as the lookup: a second callback for the same id finds nothing and
            // counts as extra.
            if (onces_.erase(c.requestId) == 0) {
                ++counts_.extraCallbacks;
                note("one-shot read " + std::to_string(c.requestId) + " called back again or unasked");
                continue;
            }
            ++(done ? counts_.oncesDone : counts_.oncesGivenUp);
            continue;
        }
        auto it = writes_.find(c.requestId);
        // A completion of an unexpected type leaves the pending entry in place, so that write
        // still waits for its own callback.
        if (c.requestType != 0 || it == writes_.end()) {
            ++counts_.extraCallbacks;
            note("write " + std::to_string(c.requestId) + " (type " + std::to_string(c.requestType)
                 + ") called back again or unasked");
            continue;
        }
        if (done) {
            ++counts_.writesDone;
            checkDone(it->second);
        } else {
            ++counts_.writesGivenUp;
        }
        writes_.erase(it);
    }
}

// Runs under the caller's lock, so the controller_ callback must not call back into the ledger. A
// later write may already have replaced the value: if write 5 put 10 and write 6 put 20, finding
// 20 is fine for both, but finding 10 when write 6 completes is a loss.
void WriteLedger::checkDone(const Pending &p)
{
    const lnpoll::Variable &v = p.var;
    for (size_t i = 0; i < v.values.size(); ++i) {
        const int address = v.address + static_cast<int>(i);
        const int held = controller_(v.station, v.area, address);
        bool ok = false;
        for (const Written &w : history_[{ { v.station, v.area }, address }])
            ok = ok || (w.sequence >= p.sequence && w.value == held);
        if (!ok) {
            ++counts_.lostWrites;
            note("write " + v.area + std::to_string(address) + "@" + std::to_string(v.station) + " = "
                 + std::to_string(v.values[i]) + " reported done, controller holds " + std::to_string(held));
        }
    }
}

void WriteLedger::closeBooks()
{
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto &w : writes_) {
        ++counts_.lostWrites;
        note("write " + w.second.var.text + " (id " + std::to_string(w.first) + ") never called back");
    }
    for (const auto &o : onces_) {
        ++counts_.lostOnces;
        note("one-shot read " + o.second.text + " (id " + std::to_string(o.first) + ") never called back");
    }
    // Emptied so that closing twice does not count the same losses again.
    writes_.clear();
    onces_.clear();
}

int WriteLedger::outstanding() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(writes_.size() + onces_.size());
}

LedgerCounts WriteLedger::counts() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return counts_;
}

std::vector<std::string> WriteLedger::faults() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return faults_;
}

// The caller already holds the lock, which is not recursive; context_ therefore must not call the
// ledger either.
void WriteLedger::note(const std::string &fault)
{
    if (faults_.size() < kFaultsWithContext && context_)
        fprintf(stderr, "ln-soak: %s; the line before it:\n%s", fault.c_str(), context_().c_str());
    if (faults_.size() < kFaultLines)
        faults_.push_back(fault);
}

} // namespace soak
