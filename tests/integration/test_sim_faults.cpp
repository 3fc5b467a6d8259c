// The simulated controller's fault API, as a soak test uses it in-process:
// random faults, one station stalled or restarted while the others answer,
// and a pseudo-terminal master whose host comes and goes.
#include "link_fixture.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <thread>

using namespace std::chrono;

namespace {

// Poll passes until one succeeds; false if none did within `limit`.
bool ScanUntilOk(lnpoll::PollEngine &engine, milliseconds limit)
{
    const auto until = steady_clock::now() + limit;
    while (steady_clock::now() < until) {
        if (engine.pass().ok)
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// Line events, gathered from the serving thread.
struct Events
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(e);
        changed.notify_all();
    }
    // Waits until `text` has been seen `times` times.
    bool waitFor(const std::string &text, size_t times)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, seconds(20), [&] {
            return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const std::string &e) {
                       return e.find(text) != std::string::npos;
                   })) >= times;
        });
    }
};

double ProcessCpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    const int64_t us =
        (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    return static_cast<double>(us) / 1e6;
}

} // namespace

TEST(SimFaults, RandomFaultsHitTheRateAndEachCountsAsTheHostSeesIt)
{
    LinkSettings s;
    s.retries = 0;
    Link link(s);
    ASSERT_TRUE(link.ok);
    link.engine->setVariables(link.vars({ "V0" }));
    struct Case
    {
        lnsim::FaultRates rates;
        long lnsim::Stats::*counter;  // where the controller counts the fault
    };
    lnsim::FaultRates drop, exception;
    drop.drop = 0.5;
    exception.exception = 0.5;
    for (const Case &c : { Case{ drop, &lnsim::Stats::ignored }, Case{ exception, &lnsim::Stats::exceptions } }) {
        link.sim->setFaultRates(c.rates, 42);
        const lnsim::Stats before = link.sim->stats();
        const lnpoll::Counters host = link.engine->counters();
        const int passes = 30;
        for (int i = 0; i < passes; ++i)
            link.engine->pass();
        // A reply the machine delayed may still be on its way: clean passes
        // until one ends with nothing set aside, so that each is accounted.
        link.sim->setFaultRates(lnsim::FaultRates());
        for (int i = 0; i < 50; ++i) {
            const lnpoll::Counters from = link.engine->counters();
            const bool ok = link.engine->pass().ok;
            const lnpoll::Counters to = link.engine->counters();
            if (ok && to.errors == from.errors && to.late == from.late && to.unexpected == from.unexpected)
                break;
        }
        const long faults = link.sim->stats().*c.counter - before.*c.counter;
        // Thirty draws at one half (seeded, so the same every run): outside
        // 5..25 only if the draws are broken.
        EXPECT_GT(faults, 5);
        EXPECT_LT(faults, 25);
        // A reply the machine delayed past the timeout is an error too, one
        // the host proves by setting that reply aside: as late within the
        // guard, as a frame where none was owed after it.
        const lnpoll::Counters after = link.engine->counters();
        EXPECT_EQ(after.errors - host.errors,
                  faults + (after.late - host.late) + (after.unexpected - host.unexpected));
    }
    link.sim->setFaultRates(lnsim::FaultRates());
    EXPECT_TRUE(link.engine->pass().ok);
}

TEST(SimFaults, AStalledStationIsSilentWhileTheOthersAnswer)
{
    LinkSettings s;
    s.stations = { 1, 2 };
    s.multi = true;
    s.retries = 0;
    Link link(s);
    ASSERT_TRUE(link.ok);
    const lnpoll::Variable one = link.var("V0@1"), two = link.var("V0@2");
    link.engine->setVariables({ one });
    lnpoll::PollEngine &engine = *link.engine;

    link.sim->stallStation(2);
    EXPECT_TRUE(engine.pass().ok);
    engine.setVariables({ two });
    EXPECT_FALSE(engine.pass().ok);
    link.sim->resumeStation(2);
    EXPECT_TRUE(engine.pass().ok);
}

TEST(SimFaults, ARestartedStationComesBackWithItsMemory)
{
    LinkSettings s;
    s.retries = 0;
    s.timeoutS = 0.3;
    Link link(s);
    ASSERT_TRUE(link.ok);
    const lnpoll::Variable v = link.var("V10");
    link.engine->setVariables({ v });
    link.sim->setWord("V", 10, 1234);

    const auto restarted = steady_clock::now();
    const milliseconds down(2000);
    link.sim->restartStation(1, down);
    EXPECT_FALSE(link.engine->pass().ok);
    ASSERT_TRUE(ScanUntilOk(*link.engine, seconds(20)));
    EXPECT_GE(steady_clock::now() - restarted, down);
    EXPECT_EQ(link.engine->values(v), std::vector<int>{ 1234 });
}

// Without the slave held, a pty master's line is gone whenever no host has
// it open: the controller says so, waits without a busy loop, and serves the
// next host that opens it.
TEST(SimFaults, APtyWhoseHostLeavesIsWaitedForQuietly)
{
    Events events;
    lnsim::Options o;
    o.holdPtySlave = false;
    o.onLineEvent = [&](const std::string &e) { events.add(e); };
    lnsim::Simulator sim(o);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    ASSERT_TRUE(events.waitFor("line gone", 1));  // openpty's own slave closed

    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(seconds(1));
    EXPECT_LT(ProcessCpuSeconds() - before, 0.25) << "processor time while no host had the line";

    for (size_t host = 1; host <= 2; ++host) {
        {
            const std::unique_ptr<lnpoll::PollEngine> engine = StartEngine(sim.devicePath());
            ASSERT_TRUE(engine) << "host " << host;
            engine->setVariables({ ParseVariable(*engine, "V0") });
            EXPECT_TRUE(ScanUntilOk(*engine, seconds(20))) << "host " << host;
            EXPECT_TRUE(events.waitFor("line back", host));
        }
        // The host has closed the line: the controller notices before the next comes.
        EXPECT_TRUE(events.waitFor("line gone", host + 1)) << "host " << host;
    }
}
