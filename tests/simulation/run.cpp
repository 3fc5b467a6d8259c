// One schedule: the engine and the driver against the world, and the
// promise checked after every exchange and every event.
#include "sim.h"
#include "world.h"

#include "gateway_backend.h"
#include "poll_engine.h"

#include <cstdio>
#include <memory>
#include <set>

namespace sim {

namespace {

const int64_t kMsNs = 1000000;
const int64_t kSecondNs = 1000 * kMsNs;

// Where the read list's areas lie among the controller's coils and
// registers (the driver's area table, written out apart from it).
bool CellOf(const lnpoll::Variable &v, int i, Cell *out)
{
    if (v.area == "V") {
        *out = Cell{ false, 0x0200 + v.address + i };
        return true;
    }
    if (v.area == "M") {
        *out = Cell{ true, 0x0C00 + v.address + i };
        return true;
    }
    return false;
}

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
        : s_(s), verbose_(verbose), world_(s)
    {
        lnpoll::EngineConfig c;
        c.serial.device = s.wire ? "sim" : "sim-tcp";
        c.library = library;
        c.station = s.station;
        c.timeoutS = s.timeoutMs / 1000.0;
        c.retries = s.retries;
        c.block = s.block;
        c.multi = s.multi;
        c.echo = s.echoMode == 0 ? lnpoll::EchoMode::Auto : s.echoMode == 1 ? lnpoll::EchoMode::On : lnpoll::EchoMode::Off;
        c.clock = VirtualClock;
        World *w = &world_;
        c.port = [w] { return std::unique_ptr<lnpoll::Port>(new SimPort(w)); };
        engine_.reset(new lnpoll::PollEngine(c));
    }

    Result run();

private:
    void fail(const std::string &why);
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
    bool allValid();
    int64_t exchangeBound() const;

    const Schedule &s_;
    bool verbose_;
    World world_;
    std::unique_ptr<lnpoll::PollEngine> engine_;
    std::vector<lnpoll::Variable> reads_;
    std::map<int, WriteMade> writes_;
    std::map<Cell, int64_t> confirmed_;  // the last write to each cell reported done
    std::unique_ptr<lnpoll::GatewayBackend> gateway_;
    std::map<int, ClientAsk> asks_;      // the clients' requests in flight
    std::map<Cell, int64_t> givenUp_;    // the last write to each cell given up
    int64_t clientPieces_ = 0;           // frames the clients' requests take on a good line
    Result result_;
    bool finished_ = false;              // the simulator asked the engine to stop: all is said
    bool timely_ = false;                // the controller answers inside the reply timeout
    int64_t quietFrame_ = -1, quietNs_ = -1;
    lnpoll::Counters atStop_;
    bool haveStop_ = false;
};

void Simulation::fail(const std::string &why)
{
    if (!result_.ok)
        return;
    result_.ok = false;
    char at[96];
    snprintf(at, sizeof at, " (frame %lld, %.3f s)", static_cast<long long>(world_.frames()),
             static_cast<double>(Now() - (int64_t(1) << 42)) / 1e9);
    result_.failure = why + at;
    engine_->requestStop();
    world_.stopNow = true;
}

bool Simulation::parseList(const std::string &list, std::vector<lnpoll::Variable> *out)
{
    out->clear();
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        lnpoll::Variable v;
        std::string message;
        if (!engine_->parse(list.substr(at, comma - at), false, &v, &message))
            return false;
        out->push_back(v);
        at = comma + 1;
    }
    return true;
}

void Simulation::onOp(const Op &o)
{
    if (verbose_)
        printf("  [op %d: %s]\n", static_cast<int>(o.kind), o.text.c_str());
    if (o.kind == OpKind::Write) {
        lnpoll::Variable v;
        std::string message;
        if (!engine_->parse(o.text, true, &v, &message))
            return;
        const int id = engine_->write(v);
        if (id >= 0)
            writes_[id] = WriteMade{ v, Now() };
    } else if (o.kind == OpKind::ClientRead || o.kind == OpKind::ClientWrite) {
        clientAsks(o);
    } else if (o.kind == OpKind::Once) {
        lnpoll::Variable v;
        std::string message;
        if (engine_->parse(o.text, false, &v, &message))
            engine_->readOnce(v);
    } else if (o.kind == OpKind::Replan) {
        std::vector<lnpoll::Variable> vars;
        if (parseList(o.text, &vars)) {
            reads_ = vars;
            engine_->setVariables(reads_);
        }
    } else if (o.kind == OpKind::Stop && !haveStop_) {
        haveStop_ = true;
        world_.stopAtNs = Now();
        atStop_ = engine_->counters();
        engine_->requestStop();
        world_.stopNow = true;
    }
}

void Simulation::checkWriteDone(const lnpoll::Variable &v, int64_t queuedNs)
{
    for (int i = 0; i < static_cast<int>(v.values.size()); ++i) {
        Cell cell;
        if (!CellOf(v, i, &cell))
            continue;
        confirmed_[cell] = Now();
        if (v.station == 0)
            continue;  // a broadcast has nobody to confirm it
        bool done = false;
        auto a = world_.applied().find(cell);
        if (a != world_.applied().end())
            for (const Stamp &st : a->second)
                done = done || (st.ns >= queuedNs && st.value == v.values[i]);
        if (!done) {
            fail("write " + v.text + " reported done, but the controller never carried out element "
                 + std::to_string(i));
            return;
        }
    }
}

// As ln-poll's loop does: the engine's completions, less those of the
// gateway's clients, which its backend (the engine's observer) keeps.
void Simulation::checkCompletions()
{
    for (const lnpoll::Completion &c : engine_->takeCompletions()) {
        if (c.requestType != 0)
            continue;
        auto it = writes_.find(c.requestId);
        if (c.status != LN_STATUS_COMPLETED) {
            if (it != writes_.end())
                for (int i = 0; i < static_cast<int>(it->second.var.values.size()); ++i) {
                    Cell cell;
                    if (CellOf(it->second.var, i, &cell))
                        givenUp_[cell] = Now();
                }
            continue;
        }
        if (it == writes_.end()) {
            fail("a write nobody made (" + std::to_string(c.requestId) + ") reported done");
            return;
        }
        checkWriteDone(it->second.var, it->second.queuedNs);
        if (!result_.ok)
            return;
    }
    checkClientCompletions();
}

void Simulation::clientAsks(const Op &o)
{
    lnpoll::Variable v;
    std::string message;
    const bool write = o.kind == OpKind::ClientWrite;
    if (!engine_->parse(o.text, write, &v, &message))
        return;
    const AreaInfo *area = lnpoll::AreaOf(v.areaId);
    if (area == nullptr)
        return;
    if (write) {
        const std::vector<uint16_t> values(v.values.begin(), v.values.end());
        const int id = gateway_->queueWrite(v.station, area->id, v.address, values);
        if (id >= 0) {
            asks_[id] = ClientAsk{ v, Now(), true };
            clientPieces_ += v.bit ? v.count : v.count / std::max(1, s_.block) + 1;
        }
        return;
    }
    std::vector<uint16_t> values;
    const lngateway::Lookup l = gateway_->lookup(v.station, area->id, v.address, v.count, &values);
    if (verbose_)
        printf("  [client read %s: %s]\n", o.text.c_str(),
               l == lngateway::Lookup::Values ? "served" : l == lngateway::Lookup::NotValid ? "not valid" : "not polled");
    if (l == lngateway::Lookup::NotPolled) {
        const int id = gateway_->queueOnce(v.station, area->id, v.address, v.count);
        if (id >= 0) {
            asks_[id] = ClientAsk{ v, Now(), false };
            clientPieces_ += v.count / std::max(1, v.bit ? 8 * s_.block : s_.block) + 2;
        }
        return;
    }
    if (l != lngateway::Lookup::Values)
        return;
    if (static_cast<int>(values.size()) != v.count) {
        fail("a client's read of " + o.text + " served " + std::to_string(values.size()) + " values");
        return;
    }
    for (int i = 0; i < v.count; ++i) {
        Cell cell;
        if (CellOf(v, i, &cell) && !answered(cell, values[i], -1, true)) {
            fail("a client's read of " + o.text + " served element " + std::to_string(i) + " as "
                 + std::to_string(values[i]) + ", a value the controller never answered since the last write"
                 + " confirmed or given up (now " + std::to_string(world_.value(cell)) + ")");
            return;
        }
    }
}

void Simulation::checkClientCompletions()
{
    std::vector<lngateway::FinishedRequest> done;
    gateway_->takeFinished(&done);
    for (const lngateway::FinishedRequest &g : done) {
        const auto it = asks_.find(g.id);
        if (it == asks_.end()) {
            fail("the gateway answered request " + std::to_string(g.id) + ", which no client has in flight");
            return;
        }
        const ClientAsk ask = it->second;
        asks_.erase(it);
        if (verbose_)
            printf("  [client %s %s: %s]\n", ask.write ? "write" : "one-shot", ask.var.text.c_str(),
                   g.done ? "done" : "given up");
        const lnpoll::Variable &v = ask.var;
        if (ask.write && g.done) {
            checkWriteDone(v, ask.queuedNs);
        } else if (ask.write) {
            for (int i = 0; i < static_cast<int>(v.values.size()); ++i) {
                Cell cell;
                if (CellOf(v, i, &cell))
                    givenUp_[cell] = Now();
            }
        } else if (g.done) {
            if (static_cast<int>(g.values.size()) != v.count) {
                fail("a client's one-shot read of " + v.text + " answered with " + std::to_string(g.values.size())
                     + " values");
                return;
            }
            for (int i = 0; i < v.count; ++i) {
                Cell cell;
                if (CellOf(v, i, &cell) && !answered(cell, g.values[i], ask.queuedNs, true)) {
                    fail("a client's one-shot read of " + v.text + " answered element " + std::to_string(i) + " as "
                         + std::to_string(g.values[i]) + ", a value the controller never answered since it was"
                         + " asked and the last write (now " + std::to_string(world_.value(cell)) + ")");
                    return;
                }
            }
        }
        if (!result_.ok)
            return;
    }
}

bool Simulation::answered(const Cell &cell, int value, int64_t since, bool afterGivenUp) const
{
    const auto c = confirmed_.find(cell);
    if (c != confirmed_.end())
        since = std::max(since, c->second);
    if (afterGivenUp) {
        const auto g = givenUp_.find(cell);
        if (g != givenUp_.end())
            since = std::max(since, g->second);
    }
    auto r = world_.replied().find(cell);
    if (r == world_.replied().end())
        return false;
    for (const Stamp &st : r->second)
        if (st.ns > since && st.value == value)
            return true;
    return false;
}

void Simulation::checkValues()
{
    for (const lnpoll::Variable &v : reads_) {
        if (!engine_->validity(v).valid)
            continue;
        const std::vector<int> shown = engine_->values(v);
        for (int i = 0; i < v.count; ++i) {
            Cell cell;
            if (CellOf(v, i, &cell) && !answered(cell, shown[i], -1, false)) {
                fail(v.text + " element " + std::to_string(i) + " shown valid as " + std::to_string(shown[i])
                     + ", a value the controller never answered since the last write confirmed (now "
                     + std::to_string(world_.value(cell)) + ")");
                return;
            }
        }
    }
}

bool Simulation::allValid()
{
    for (const lnpoll::Variable &v : reads_)
        if (!engine_->validity(v).valid)
            return false;
    return engine_->pending() == 0;
}

// How many exchanges every block may take to be read well once the faults
// are over: each block and each piece of what is queued, every try, twice,
// and a probe or two.
int64_t Simulation::exchangeBound() const
{
    int64_t pieces = engine_->blocks() + 4 + clientPieces_;
    // Bits go one to a frame; registers as many as a block holds.
    for (const auto &w : writes_)
        pieces += w.second.var.bit ? static_cast<int64_t>(w.second.var.values.size())
                                   : static_cast<int64_t>(w.second.var.values.size()) / std::max(1, s_.block) + 1;
    return pieces * (s_.retries + 1) * 2 + 10;
}

void Simulation::tick()
{
    if (!result_.ok || finished_)
        return;
    const int64_t timeoutNs = s_.timeoutMs * kMsNs;
    if (world_.deviceAway() && Now() > world_.backAtNs() + 1000 * kMsNs + 4 * timeoutNs + kSecondNs)
        fail("the device is back, but the engine never reconnected");
    if (quietNs_ < 0 && world_.quiet() && !world_.deviceAway()) {
        quietFrame_ = world_.frames();
        quietNs_ = Now();
    }
    if (quietNs_ >= 0) {
        const int64_t bound = exchangeBound();
        const int64_t timeBound = bound * (3 * timeoutNs + 300 * kMsNs) + 5 * kSecondNs;
        if (Now() > quietNs_ + timeBound || world_.frames() > quietFrame_ + bound) {
            if (timely_ && !allValid())
                fail("the faults are over, yet not every block was read well again within "
                     + std::to_string(bound) + " exchanges");
            finished_ = true;
            engine_->requestStop();
            world_.stopNow = true;
        }
    }
    if (Now() > (int64_t(1) << 42) + 3600 * kSecondNs)
        fail("the run went on for an hour of virtual time");
}

void Simulation::onExchange(const lnpoll::Exchange &e)
{
    if (verbose_)
        printf("%6lld %10.3f  %-40s %s -> %s  %s\n", static_cast<long long>(world_.frames()),
               static_cast<double>(Now() - (int64_t(1) << 42)) / 1e6, lnpoll::DescribeRequest(e).c_str(),
               lnpoll::Hex(e.sent).c_str(), lnpoll::Hex(e.received).c_str(), lnpoll::DescribeOutcome(e).c_str());
    if (haveStop_ && engine_->stopRequested())
        fail("an exchange was judged after the stop");
    // Every frame on the wire is counted as sent, the echo probe's too.
    if (engine_->counters().sent < world_.frames())
        fail(std::to_string(world_.frames()) + " frames went out, " + std::to_string(engine_->counters().sent)
             + " counted as sent");
    checkCompletions();
    checkValues();
    tick();
    if (quietNs_ >= 0 && timely_ && !finished_ && result_.ok && !world_.deviceAway() && allValid()) {
        finished_ = true;  // every block read well again: the schedule is done
        engine_->requestStop();
        world_.stopNow = true;
    }
}

Result Simulation::run()
{
    timely_ = int64_t(s_.turnaroundUs) + s_.jitterUs + 4000 < int64_t(s_.timeoutMs) * 1000;
    std::string message;
    if (!engine_->loadDriver(&message)) {
        result_.ok = false;
        result_.failure = message;
        return result_;
    }
    engine_->onExchange = [this](const lnpoll::Exchange &e) { onExchange(e); };
    engine_->onNotice = [this](const std::string &text) {
        if (verbose_)
            printf("  notice: %s\n", text.c_str());
        if (text.find("does not answer") != std::string::npos
            && world_.bytesCameAfterLastFrame(int64_t(s_.timeoutMs) * kMsNs - kMsNs))
            fail("the station was said not to answer, though bytes came after the probe: " + text);
    };
    world_.onOp = [this](const Op &o) { onOp(o); };
    world_.onTick = [this] { tick(); };
    if (!parseList(s_.reads, &reads_)) {
        result_.ok = false;
        result_.failure = "the read list does not parse: " + s_.reads;
        return result_;
    }
    gateway_.reset(new lnpoll::GatewayBackend(*engine_, reads_, { s_.station }));
    if (engine_->openLine(&message) != lnpoll::OpenError::None) {
        result_.ok = false;
        result_.failure = "cannot open: " + message;
        return result_;
    }
    engine_->setVariables(reads_);
    int64_t loops = 0;
    while (!engine_->stopRequested()) {
        engine_->pass(-1);
        checkCompletions();
        checkValues();
        if (engine_->stopRequested())
            break;
        if (++loops > 200000) {
            fail("the cycle spins without time going on");
            break;
        }
        world_.sleep((1 + s_.seed % 300) * kMsNs);
        tick();
    }
    if (haveStop_ && result_.ok && !finished_) {
        if (Now() - world_.stopAtNs > kSecondNs)
            fail("a stop took more than a second");
        const lnpoll::Counters c = engine_->counters();
        if (c.sent != atStop_.sent || c.errors != atStop_.errors)
            fail("an exchange cut short by the stop was judged");
    }
    // A stop may come before the engine touched the line again.
    if (result_.ok && !haveStop_ && engine_->counters().outages < world_.losses())
        fail(std::to_string(world_.losses()) + " losses, but " + std::to_string(engine_->counters().outages)
             + " outages counted");
    result_.exchanges = world_.frames();
    result_.virtualMs = (Now() - (int64_t(1) << 42)) / kMsNs;
    return result_;
}

} // namespace

Result Run(const Schedule &s, const std::string &library, bool verbose)
{
    Simulation sim(s, library, verbose);
    return sim.run();
}

} // namespace sim
