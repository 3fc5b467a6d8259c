// What a poll prints: the table of values (drawn again in place on a
// terminal), JSON lines, the trace of each frame, the writes and one-shot
// reads as their callbacks come, and the summary at the end.
#ifndef LN_POLL_POLL_OUTPUT_H
#define LN_POLL_POLL_OUTPUT_H

#include "gateway_backend.h"
#include "options.h"
#include "json_text.h"
#include "poll_engine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace lnpoll {

// A write or one-shot read queued, by the id the driver gave it.
struct QueuedRequest
{
    int id;
    Variable var;
};

// One frame and its reply: to standard output, or to standard error when
// that carries JSON lines.
void PrintTrace(FILE *to, const Exchange &e);
void PrintTable(PollEngine &engine, const std::vector<Variable> &vars, long pass, const PassResult &r, bool redraw);
void PrintJson(PollEngine &engine, const std::vector<Variable> &vars, long pass, const PassResult &r);
// --csv: before the first pass a header (time, pass, each value's name, each
// variable's validity), then one row per pass; never-read values are empty.
void PrintCsv(PollEngine &engine, const std::vector<Variable> &vars, long pass, bool header);
// With --csv standard output holds the rows only: the reports of writes,
// one-shot reads and clients go to standard error.
void ReportsToStandardError(bool yes);
// Reports the writes and one-shot reads whose callbacks came; false if one was given up.
bool ReportCompletions(PollEngine &engine, const std::vector<QueuedRequest> &writes, const std::vector<QueuedRequest> &onces,
                       bool json);
// The same for completions already taken from the engine (the gateway's set apart).
bool ReportCompletions(PollEngine &engine, const std::vector<Completion> &completions,
                       const std::vector<QueuedRequest> &writes, const std::vector<QueuedRequest> &onces, bool json);
// --serve: each write a client asked for as it finishes; after each pass one
// line of what the clients asked for so far; with --stats at the end, each
// client's figures.
void PrintClientWrites(const std::vector<ClientWrite> &writes, bool json);
// --http-writes: a write from the web page as it finishes.
void PrintPageWrite(const std::string &text, bool done, bool json);
void PrintClientsLine(const lngateway::ServerStats &s, bool json);
void PrintClientStats(const lngateway::ServerStats &s, bool json);
// What a user acts on at exit, a few short lines: frames and errors by
// cause, give-ups and outages, late replies, answers that came twice; with
// pointAtStats a pointer to --stats when it has more to say; with several
// stations, the give-ups and outages of each.
std::vector<std::string> ShortSummary(const Counters &c, bool pointAtStats,
                                      const std::map<int, StationLink> &stations = {});
// On a line of several stations, one line for each that gave something up.
std::vector<std::string> StationLines(const std::map<int, StationLink> &stations);
// On standard error: the short summary, or with --stats each block's
// figures and every counter (with --json --stats the counters go to
// standard output as one object, and the short summary to standard error).
void PrintSummary(PollEngine &engine, const Options &o);

} // namespace lnpoll

#endif
