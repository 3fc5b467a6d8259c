// ln-poll --version: its own version, and which driver file it loads.
#ifndef LN_POLL_VERSION_REPORT_H
#define LN_POLL_VERSION_REPORT_H

#include "poll_engine.h"

namespace lnpoll {

// Prints both; the exit status (2 when the driver cannot be loaded).
int PrintVersion(PollEngine &engine);

} // namespace lnpoll

#endif
