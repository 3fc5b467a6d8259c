#include "stop_signals.h"

#include "poll_engine.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lnpoll {

namespace {

std::atomic<PollEngine *> gEngine{ nullptr };
std::atomic<bool> gStop{ false };

// Output that blocks (a pipe whose reader stopped reading) would hold the
// exit for ever. A second after the first signal, standard output and error
// stop blocking, so a stop that was only slow (a loaded machine) still ends
// in order with its summary, and one held by its output ends as soon as the
// write under way returns; two seconds later ln-poll ends whatever holds it,
// and the lines still buffered are lost.
const unsigned kStopWithinSeconds = 1;
const unsigned kLastResortSeconds = 2;
const int kStoppedLate = 1;

void OnStopLate(int)
{
    static volatile sig_atomic_t late = 0;
    if (late)
        _exit(kStoppedLate);
    late = 1;
    // Pipes and sockets only: a terminal's flags are the shell's too.
    for (int fd : { STDOUT_FILENO, STDERR_FILENO }) {
        struct stat st;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    alarm(kLastResortSeconds);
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
