// The simulation of one schedule: the engine and the driver against the
// clock, the wire and the controller model. run.cpp drives it; promise.cpp
// holds the checks of what the engine showed, served and reported against
// what the controller said and did.
#ifndef LN_SIMULATION_SIMULATION_H
#define LN_SIMULATION_SIMULATION_H

#include "clock.h"
#include "controller.h"
#include "sim.h"
#include "sim_port.h"
#include "wire.h"

#include "gateway_backend.h"
#include "poll_engine.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

const int64_t kMsNs = 1000000;
const int64_t kSecondNs = 1000 * kMsNs;

// Where the read list's areas lie among the controller's coils and
// registers (the driver's area table, written out apart from it).
bool CellOf(const lnpoll::Variable &v, int i, Cell *out);

// The most blocks a read list ("V10:4,M0:16") can take, from block limits
// written apart from the driver's planner: each item cut on its own at the
// schedule's block length (registers, or bytes of bits), none merged. A
// planner that made more blocks than this is caught by the recovery bound
// instead of loosening it.
int64_t BlocksAtMost(const std::string &list, int block);

struct WriteMade
{
    lnpoll::Variable var;
    int64_t queuedNs;
};

// A gateway client's one-shot read or write, by the backend's id.
struct ClientAsk
{
    lnpoll::Variable var;
    int64_t queuedNs;
    bool write;
};

class Simulation
{
public:
    Simulation(const Schedule &s, const std::string &library, bool verbose)
        : s_(s),
          verbose_(verbose),
          wire_(s, &clock_),
          controller_(s, &clock_, &wire_)
    {
        lnpoll::EngineConfig c;
        c.serial.device = s.wire ? "sim" : "sim-tcp";
        c.library = library;
        c.station = s.station;
        c.timeoutS = s.timeoutMs / 1000.0;
        c.retries = s.retries;
        c.block = s.block;
        c.multi = s.multi;
        c.echo = s.echoMode == 0 ? lnpoll::EchoMode::Auto
               : s.echoMode == 1 ? lnpoll::EchoMode::On
                                 : lnpoll::EchoMode::Off;
        c.clock = VirtualClock;
        Wire *w = &wire_;
        c.port = [w] { return std::unique_ptr<lnpoll::Port>(new SimPort(w)); };
        engine_.reset(new lnpoll::PollEngine(c));
    }

    Result run();

private:
    void fail(const std::string &why);
    bool atLimit(const lnpoll::Exchange *e);
    bool parseList(const std::string &list, std::vector<lnpoll::Variable> *out);
    void onOp(const Op &o);
    void onExchange(const lnpoll::Exchange &e);
    void tick();
    void checkValues();
    void checkCompletions();
    void checkWriteDone(const lnpoll::Variable &v, int64_t queuedNs);
    void clientAsks(const Op &o);
    void checkClientCompletions();
    // Whether `value` is one the controller answered for `cell` after the
    // last write to it confirmed, after `since`, and (gateway) after the last
    // write to it given up.
    bool answered(const Cell &cell, int value, int64_t since, bool afterGivenUp) const;
    // Whether the controller answered `value` for `cell` no longer ago than
    // the engine's age bound (and the time an answer takes to be read);
    // *ageMs: the youngest such answer's age.
    bool young(const Cell &cell, int value, int64_t *ageMs) const;
    bool allValid();
    int64_t exchangeBound() const;

    const Schedule &s_;
    bool verbose_;
    Clock clock_;
    Wire wire_;
    Controller controller_;
    int64_t stopAtNs_ = -1;  // when the schedule's stop was asked
    std::unique_ptr<lnpoll::PollEngine> engine_;
    std::vector<lnpoll::Variable> reads_;
    std::map<int, WriteMade> writes_;
    std::map<Cell, int64_t> confirmed_;  // the last write to each cell reported done
    std::unique_ptr<lnpoll::GatewayBackend> gateway_;
    std::map<int, ClientAsk> asks_;    // the clients' requests in flight
    std::map<Cell, int64_t> givenUp_;  // the last write to each cell given up
    int64_t clientPieces_ = 0;         // frames the clients' requests take on a good line
    int64_t blocksAtMost_ = 0;         // of every read list the engine was given
    Result result_;
    bool finished_ = false;  // the simulator asked the engine to stop: all is said
    bool timely_ = false;    // the controller answers inside the reply timeout
    int64_t quietFrame_ = -1, quietNs_ = -1;
    lnpoll::Counters atStop_;
    bool haveStop_ = false;
};

}  // namespace sim

#endif
