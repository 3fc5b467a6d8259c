// What ln-poll says at exit: the summary line of the whole run, and with
// --stats the figures of each block of the read list, as text or JSON.
#ifndef LN_POLL_STATS_REPORT_H
#define LN_POLL_STATS_REPORT_H

#include "poll_engine.h"

#include <cstdio>
#include <string>

namespace lnpoll {

std::string SummaryLine(const Counters &c);
// One line per block: requests, retries, give-ups, reply times (least, median,
// 95th and most; the median and 95th within 0.8%, see reply_histogram.h).
void PrintBlockStats(FILE *to, const PollEngine &engine);
// The reply times of a block as a bar chart of at most `width` block
// characters (U+2581 to U+2588, UTF-8), from the least time on the left to
// the most on the right on the histogram's log scale; each bar's height is
// its count against the tallest, a blank where no reply fell. Empty when
// nothing was recorded.
std::string ReplyTimeBars(const ReplyHistogram &h, int width);
// Under the table: one line per block that had replies, its least time, its
// chart, its most time, median and 95th.
void PrintReplyTimeBars(FILE *to, const PollEngine &engine);
// One JSON object: the counters and every block's figures.
std::string StatsJson(const PollEngine &engine);

} // namespace lnpoll

#endif
