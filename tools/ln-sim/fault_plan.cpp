/*
 * Decides which faults hit a request or its reply, with one lock guarding all the state. The
 * setters replace what was planned rather than add to it. silent and draw concern the request,
 * nextReply the reply that follows.
 */
#include "fault_plan.h"

#include "modbus_rtu.h"

#include <cstdio>

namespace lnsim {

void FaultPlan::delayReplies(int ms, int count)
{
    std::lock_guard<std::mutex> g(lock_);
    delayMs_ = ms;
    delayCount_ = count;
}

void FaultPlan::corruptReplies(int count)
{
    std::lock_guard<std::mutex> g(lock_);
    corruptCount_ = count;
}

void FaultPlan::holdReplies(int count)
{
    std::lock_guard<std::mutex> g(lock_);
    holdCount_ = count;
}

void FaultPlan::setRates(const FaultRates &rates, uint64_t seed)
{
    std::lock_guard<std::mutex> g(lock_);
    rates_ = rates;
    random_.seed(seed);
}

void FaultPlan::stallStation(int station)
{
    std::lock_guard<std::mutex> g(lock_);
    silentUntil_[station] = Clock::time_point::max();
}

void FaultPlan::resumeStation(int station)
{
    std::lock_guard<std::mutex> g(lock_);
    silentUntil_.erase(station);
}

void FaultPlan::restartStation(int station, Milliseconds down)
{
    std::lock_guard<std::mutex> g(lock_);
    // Replaces any earlier entry, so it also puts an end to a stall. An entry whose time has
    // passed can stay in the map, since silent compares it with the clock.
    silentUntil_[station] = Clock::now() + down;
}

bool FaultPlan::silent(int station) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = silentUntil_.find(station);
    return it != silentUntil_.end() && Clock::now() < it->second;
}

Fault FaultPlan::draw(int station, int function, const std::function<void(const std::string &)> &report)
{
    Fault fault = Fault::None;
    {
        std::lock_guard<std::mutex> g(lock_);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // At most one fault is drawn, and a later kind is tried only when the earlier ones missed:
        // with drop and exception both at 0.1, exceptions hit 0.9 * 0.1 = 0.09 of requests. A zero
        // rate uses up no random number, so the rates as well as the seed shape the sequence.
        if (rates_.drop > 0 && chance(random_) < rates_.drop)
            fault = Fault::Drop;
        else if (rates_.exception > 0 && chance(random_) < rates_.exception)
            fault = Fault::Exception;
        else if (rates_.corrupt > 0 && chance(random_) < rates_.corrupt)
            fault = Fault::Corrupt;
    }
    // Reported after the lock is released, so the callback can call this object without a
    // deadlock.
    if (fault != Fault::None && report) {
        char what[96];
        char busy[48];
        snprintf(busy, sizeof busy, "answered exception %02X (busy)", lnmodbus::kServerDeviceBusy);
        const char *name = fault == Fault::Drop ? "dropped the request"
                         : fault == Fault::Exception ? busy : "corrupted the reply";
        snprintf(what, sizeof what, "fault: %s (station %d, fn %02X)", name, station, function);
        report(what);
    }
    return fault;
}

ReplyFaults FaultPlan::nextReply()
{
    std::lock_guard<std::mutex> g(lock_);
    ReplyFaults f;
    if (holdCount_ > 0) {
        --holdCount_;
        f.hold = true;
    }
    if (delayCount_ > 0) {
        --delayCount_;
        f.delayMs = delayMs_;
    }
    if (corruptCount_ > 0) {
        --corruptCount_;
        f.corrupt = true;
    }
    f.rateDelayMs = static_cast<int>(rates_.delay.count());
    // A counted delay of 200 ms and a rate delay of 50 add up to 250.
    f.delayMs += f.rateDelayMs;
    return f;
}

} // namespace lnsim
