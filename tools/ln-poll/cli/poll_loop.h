// ln-poll's polling: the variables and writes read against the driver, the
// writes and one-shot reads queued, the poll passes until the count or a
// stop, and what is still waiting settled before the exit.
#ifndef LN_POLL_POLL_LOOP_H
#define LN_POLL_POLL_LOOP_H

#include "gateway_backend.h"
#include "line_capture.h"
#include "options.h"
#include "poll_output.h"
#include "web_service.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lnpoll {

// The variables, writes and one-shot reads of the command line as the
// driver reads them, and the requests queued for them.
struct PollItems
{
    std::vector<Variable> reads, writes, onces;
    // The stations ln-poll talks to: -a and every one a variable names, the
    // broadcast left out.
    std::set<int> stations;
    std::vector<QueuedRequest> writeRequests, onceRequests;
};

struct Outcome
{
    bool allOk = true;     // every read, write and one-shot read succeeded
    bool anyGood = false;  // some poll pass succeeded
    long pass = 1;         // the poll pass under way
};

// The variables, writes and one-shot reads of the command line, read as the
// driver reads them; false with the message for the first refused.
bool ParseItems(const PollEngine &engine, const Options &o, PollItems *items, std::string *message);
// Records the line to --capture's file from the line's opening on.
bool StartCapture(PollEngine &engine, const Options &o, LineCapture *capture, std::string *message);
// --serve: the Modbus TCP server on its own thread beside the loop, for the
// stations ln-poll talks to; false with a message when it cannot listen.
// Its backend observes the engine from here on.
bool StartGateway(PollEngine &engine, const Options &o, const PollItems &items,
                  std::unique_ptr<GatewayService> *gateway, std::string *message);
// --http: the live web page on its own threads beside the loop; false with
// a message when it cannot listen. It observes the engine from here on.
bool StartWeb(PollEngine &engine, const Options &o, const PollItems &items, std::unique_ptr<WebService> *web,
              std::string *message);
// Queues the writes and one-shot reads; the message names the one refused.
bool QueueRequests(PollEngine &engine, PollItems *items, std::string *message);
// Every frame as it ends: the trace, the table at the first give-up, and the
// writes and one-shot reads reported as soon as their callback came, not
// after the poll pass that carried them. `gateway`: --serve's, or null, as
// for the two below.
void OnExchange(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway,
                const Exchange &e, bool *linkShownUp, Outcome *out);
// Poll passes until the count is reached (0: none set) or a signal stops
// them, each printed as it ends.
void PollPasses(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway, long passes,
                Outcome *out);
// Writes and one-shot reads still waiting get their turn before the exit;
// what the driver still holds then (the device gone) is said, never lost silently.
void SettleRequests(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway,
                    Outcome *out);

} // namespace lnpoll

#endif
