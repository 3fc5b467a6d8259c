// ln-poll --scan: runs a station scan from the command line's settings,
// each find and hint on standard output as it comes, a progress line on a
// terminal's standard error, and the summary at the end.
#ifndef LN_POLL_SCAN_RUNNER_H
#define LN_POLL_SCAN_RUNNER_H

#include "options.h"

#include <string>

namespace lnpoll {

// A stop signal came before anything answered: not the same as a scan
// through that found nothing (1).
const int kScanInterrupted = 3;

// Tries the stations of the range on the device. Exit status: 0 something
// answered (also if stopped after), 1 nothing did, 2 the device cannot be
// used, kScanInterrupted stopped before the plan was through and nothing had
// answered.
int RunStationScan(const Options &o, const std::string &device);

} // namespace lnpoll

#endif
