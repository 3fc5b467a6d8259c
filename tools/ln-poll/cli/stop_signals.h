// SIGINT and SIGTERM stop ln-poll: the poll loop, the scan and the engine's
// waits all look at one flag the handler sets. A stop ends within a second
// of the first signal; past it a piped output no longer blocks, and three
// seconds after the signal the process ends whatever holds it (SIGALRM is
// taken for it; cut off there, it ends with status 1 and the lines still
// buffered are lost).
#ifndef LN_POLL_STOP_SIGNALS_H
#define LN_POLL_STOP_SIGNALS_H

#include <atomic>

namespace lnpoll {

class PollEngine;

// Installs the handler for SIGINT and SIGTERM.
void CatchStopSignals();
// The engine a signal also asks to stop (its waits end soon); null for none.
void StopEngineOnSignal(PollEngine *engine);
// Set once a stop signal came.
const std::atomic<bool> &StopFlag();
inline bool Stopped() { return StopFlag().load(); }
// Sleeps for ms milliseconds, or until a stop signal.
void SleepUnlessStopped(long ms);

} // namespace lnpoll

#endif
