// The host's writes and one-shot reads from the call to the callback: each
// must be called back exactly once, and a write reported done must be in the
// controller's memory unless a later write to the same place replaced it.
#ifndef LN_SOAK_WRITE_LEDGER_H
#define LN_SOAK_WRITE_LEDGER_H

#include "poll_engine.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

struct LedgerCounts
{
    int64_t writesMade = 0;
    int64_t writesDone = 0;
    int64_t writesGivenUp = 0;
    int64_t writesRefused = 0;  // SetRegisterData queued nothing (queue full)
    int64_t oncesMade = 0;
    int64_t oncesDone = 0;
    int64_t oncesGivenUp = 0;
    int64_t lostWrites = 0;     // done but not in the controller, or never called back
    int64_t lostOnces = 0;      // one-shot reads never called back
    int64_t extraCallbacks = 0; // a second callback, or one for nothing asked
};

class WriteLedger
{
public:
    // What the controller holds now at one element (0/1 for a bit).
    using ControllerValue = std::function<int(int station, const std::string &area, int address)>;
    // context: the line around a fault, printed with the first few.
    WriteLedger(ControllerValue controller, std::function<std::string()> context)
        : controller_(std::move(controller)), context_(std::move(context))
    {
    }

    // Queues the write through the engine and records it; false if refused.
    bool write(lnpoll::PollEngine &engine, const lnpoll::Variable &v);
    bool readOnce(lnpoll::PollEngine &engine, const lnpoll::Variable &v);
    // Matches the engine's completions with what was asked.
    void settle(const std::vector<lnpoll::Completion> &completions);
    // Everything still waiting for its callback counts as lost.
    void closeBooks();

    int outstanding() const;
    LedgerCounts counts() const;
    // One line per fault found, for the report.
    std::vector<std::string> faults() const;

private:
    struct Pending
    {
        uint32_t sequence;
        lnpoll::Variable var;
    };
    struct Written
    {
        uint32_t sequence;
        int value;
    };
    using Place = std::pair<int, std::string>;  // station, area
    void checkDone(const Pending &p);
    void note(const std::string &fault);

    ControllerValue controller_;
    std::function<std::string()> context_;
    mutable std::mutex lock_;
    uint32_t sequence_ = 0;
    std::map<int, Pending> writes_;  // by requestId
    std::map<int, lnpoll::Variable> onces_;
    // The latest writes per element, to tell a replaced write from a lost one.
    std::map<std::pair<Place, int>, std::deque<Written>> history_;
    LedgerCounts counts_;
    std::vector<std::string> faults_;
};

} // namespace soak

#endif
