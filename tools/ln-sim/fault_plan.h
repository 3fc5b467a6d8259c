// The faults ln-sim injects: counted ones a test asks for (late, damaged or
// held-back replies), random ones drawn for each request at given rates, and
// stations that go silent for a while. Thread-safe: tests set the plan while
// the serving thread draws from it.
#ifndef LN_SIM_FAULT_PLAN_H
#define LN_SIM_FAULT_PLAN_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace lnsim {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Faults drawn at random for each request to a served station. Rates are
// probabilities (0..1); `delay` holds back every reply.
struct FaultRates
{
    double drop = 0;       // the request is lost on the line: not carried out, no reply
    double corrupt = 0;    // carried out; one byte of the reply is flipped
    double exception = 0;  // not carried out; exception 0x06 (device busy) comes back
    Milliseconds delay{ 0 };
};

enum class Fault { None, Drop, Corrupt, Exception };

// What befalls the next reply.
struct ReplyFaults
{
    int delayMs = 0;      // in all, the counted delay and the rate's
    int rateDelayMs = 0;  // of it, the rate's (which is reported)
    bool hold = false;
    bool corrupt = false;
};

class FaultPlan
{
public:
    void delayReplies(int ms, int count);
    void corruptReplies(int count);
    void holdReplies(int count);
    void setRates(const FaultRates &rates, uint64_t seed);

    void stallStation(int station);
    void resumeStation(int station);
    void restartStation(int station, Milliseconds down);
    bool silent(int station) const;

    // The random fault for one request, reported through `report` when one
    // is drawn.
    Fault draw(int station, int function, const std::function<void(const std::string &)> &report);
    // Takes one of each counted reply fault that is due.
    ReplyFaults nextReply();

private:
    mutable std::mutex lock_;
    int delayMs_ = 0, delayCount_ = 0, corruptCount_ = 0, holdCount_ = 0;
    FaultRates rates_;
    std::mt19937_64 random_;
    std::map<int, Clock::time_point> silentUntil_;  // per station; max() while stalled
};

} // namespace lnsim

#endif
