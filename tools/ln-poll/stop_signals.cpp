#include "stop_signals.h"

#include "poll_engine.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace lnpoll {

namespace {

std::atomic<PollEngine *> gEngine{ nullptr };
std::atomic<bool> gStop{ false };

// The longest a stop may take from the first signal. Output that blocks (a
// pipe whose reader stopped reading) would hold the exit for ever: past this
// ln-poll ends, and the lines still buffered are lost.
const unsigned kStopWithinSeconds = 1;
const int kStoppedLate = 1;

void OnStopLate(int)
{
    _exit(kStoppedLate);
}

void OnSignal(int)
{
    if (!gStop.exchange(true))
        alarm(kStopWithinSeconds);
    PollEngine *e = gEngine.load();
    if (e)
        e->requestStop();
}

// No SA_RESTART: a write blocked in the thread the signal lands on ends
// with EINTR at once instead of waiting for the alarm.
void Catch(int number, void (*handler)(int))
{
    struct sigaction a = {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;
    sigaction(number, &a, nullptr);
}

} // namespace

void CatchStopSignals()
{
    Catch(SIGALRM, OnStopLate);
    Catch(SIGINT, OnSignal);
    Catch(SIGTERM, OnSignal);
}

void StopEngineOnSignal(PollEngine *engine)
{
    gEngine = engine;
}

const std::atomic<bool> &StopFlag()
{
    return gStop;
}

void SleepUnlessStopped(long ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace lnpoll
