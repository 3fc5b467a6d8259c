#include "stop_signals.h"

#include "poll_engine.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace lnpoll {

namespace {

std::atomic<PollEngine *> gEngine{ nullptr };
std::atomic<bool> gStop{ false };

void OnSignal(int)
{
    gStop = true;
    PollEngine *e = gEngine.load();
    if (e)
        e->requestStop();
}

} // namespace

void CatchStopSignals()
{
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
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
