/*
 * Keeps virtual nanoseconds and a queue of events ordered by time, then by the order they were
 * set. A caller reads nextEventNs, moves the time there with moveTo, then calls runDue, since
 * moving the time runs nothing.
 */
#include "clock.h"

#include <algorithm>
#include <climits>

namespace sim {

namespace {

// The engine takes a plain function for its clock: it reads the one running.
const Clock *gRunning = nullptr;

}  // namespace

Clock::Clock() : nowNs_(int64_t(1) << 42), startNs_(nowNs_)
{
    gRunning = this;
}

Clock::~Clock()
{
    if (gRunning == this)
        gRunning = nullptr;
}

void Clock::at(int64_t ns, std::function<void()> act)
{
    events_.push(Event{ std::max(ns, nowNs_), seq_++, std::move(act) });
}

int64_t Clock::nextEventNs() const
{
    return events_.empty() ? INT64_MAX : events_.top().at;
}

bool Clock::moveTo(int64_t ns)
{
    if (ns <= nowNs_)
        return false;
    nowNs_ = ns;
    return true;
}

bool Clock::runDue()
{
    bool ran = false;
    while (!events_.empty() && events_.top().at <= nowNs_) {
        // Copied and popped before it runs: act may call at(), which changes the queue under a
        // reference to its top.
        Event e = events_.top();
        events_.pop();
        e.act();
        ran = true;
    }
    return ran;
}

int64_t Now()
{
    return gRunning ? gRunning->now() : 0;
}

int64_t VirtualClock()
{
    return Now();
}

}  // namespace sim
