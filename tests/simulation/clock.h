// The simulation's one clock: virtual time and the events that fall due on
// it. Nothing sleeps: a wait moves the time to the next event.
#ifndef LN_SIMULATION_CLOCK_H
#define LN_SIMULATION_CLOCK_H

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

class Clock
{
public:
    // Starts far from zero, as a machine's clock does, and is the engine's
    // clock (VirtualClock) while it lives.
    Clock();
    ~Clock();
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;

    int64_t now() const { return nowNs_; }
    int64_t startNs() const { return startNs_; }
    // act runs at ns (now, if ns is past); events at the same time run in
    // the order they were set.
    void at(int64_t ns, std::function<void()> act);
    // When the next event falls due; INT64_MAX with none.
    int64_t nextEventNs() const;
    // Moves the time on to ns (never back); true if it moved.
    bool moveTo(int64_t ns);
    // Runs every event due by now; true if any ran.
    bool runDue();
    std::function<void()> onTick;  // after time moved or events ran: the checks that run on time

private:
    struct Event
    {
        int64_t at;
        uint64_t seq;
        std::function<void()> act;
        bool operator>(const Event &o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    int64_t nowNs_, startNs_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
};

// The running clock's time, for the engine and the checks.
int64_t Now();
int64_t VirtualClock();

}  // namespace sim

#endif
