// Random faults, one after another, for the whole run: the seed makes the
// sequence reproducible. Each fault ends cleanly (line quiet, controller
// answering) before the next, so the time the link takes to come back after
// each one can be measured.
#ifndef LN_SOAK_FAULT_PLAN_H
#define LN_SOAK_FAULT_PLAN_H

#include "ln_sim.h"
#include "soak_line.h"
#include "value_book.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace soak {

enum class Fault { Noise, Drop, Late, Held, Stall, Pull, Restart, Vanish };
const char *FaultName(Fault f);
const std::vector<Fault> &AllFaults();
// "noise,late,stall": false for a name not known.
bool ParseFaults(const std::string &text, std::vector<Fault> *out);

struct FaultTiming
{
    int timeoutMs;      // the host's reply timeout
    int retries;        // the host's retries
    int recoveryMs;     // longest allowed from a fault's end to the next good exchange
};

class FaultPlan
{
public:
    // lastGoodNs: when the host last finished a good exchange (monotonic ns).
    // kinds: the faults to draw from; empty for all the line can do.
    FaultPlan(lnsim::Simulator &sim, SoakLine &line, ValueBook &book, const std::vector<Watched> &watched,
              FaultTiming timing, uint32_t seed, const std::atomic<int64_t> &lastGoodNs,
              std::vector<Fault> kinds = {});

    // Injects faults until stop is set; leaves the line and controller clean.
    void run(const std::atomic<bool> &stop);

    std::map<std::string, int64_t> injected() const;
    int64_t controllerChanges() const { return controllerChanges_.load(); }
    int64_t maxRecoveryMs() const { return maxRecoveryMs_.load(); }
    std::vector<std::string> faults() const;  // recoveries that took too long

private:
    void inject(Fault f, const std::atomic<bool> &stop);
    void changeInput();  // the controller's own program moves an input
    void awaitRecovery(int64_t endNs, Fault f, const std::atomic<bool> &stop);
    void pause(int ms, const std::atomic<bool> &stop);
    int between(int lo, int hi);

    lnsim::Simulator &sim_;
    SoakLine &line_;
    ValueBook &book_;
    std::vector<Watched> inputs_;
    std::vector<Fault> kinds_;
    FaultTiming timing_;
    std::mt19937 random_;
    const std::atomic<int64_t> &lastGoodNs_;
    uint32_t inputSequence_ = 1;
    mutable std::mutex lock_;
    std::map<std::string, int64_t> injected_;
    std::vector<std::string> faults_;
    std::atomic<int64_t> controllerChanges_{ 0 };
    std::atomic<int64_t> maxRecoveryMs_{ 0 };
};

} // namespace soak

#endif
