// What ln-poll says at exit: the summary line of the whole run, and with
// --stats the figures of each block of the read list, as text or JSON.
#ifndef LN_POLL_STATS_REPORT_H
#define LN_POLL_STATS_REPORT_H

#include "poll_engine.h"

#include <cstdio>
#include <string>

namespace lnpoll {

std::string SummaryLine(const Counters &c);
// One line per block: requests, retries, give-ups, reply times.
void PrintBlockStats(FILE *to, const PollEngine &engine);
// One JSON object: the counters and every block's figures.
std::string StatsJson(const PollEngine &engine);

} // namespace lnpoll

#endif
