// --serve: the Modbus TCP server's view of the controller, on ln-poll's
// engine. Reads come from the driver's mirror while the blocks that hold them
// are valid, else through its one-shot list; writes go through its write
// queue, one client request at a time: the others wait here, where one
// past its answer deadline can still be taken back (the driver's lists have
// no way to take one out).
//
// Two threads meet here. The server's own (GatewayThread) calls the Backend
// methods; the cycle thread, which alone takes the engine's completions,
// hands them to completed() through the engine, which keeps the server's and
// gives back ln-poll's own. The backend is the engine's observer from its
// construction to its end, so it sees every write, exchange and completion
// without its users' help. The engine calls made from the server's thread
// (values, validity, readOnce, write) are safe beside the cycle: the driver
// guards its lists and mirror with its own mutexes and the engine its figures
// with lock_. What is left is this class's own bookkeeping, under lock_ here.
#ifndef LN_POLL_GATEWAY_BACKEND_H
#define LN_POLL_GATEWAY_BACKEND_H

#include "modbus_tcp_server.h"
#include "poll_engine.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace lnpoll {

// A write a client asked for, finished: for the table and --json.
struct ClientWrite
{
    std::string text;  // "V5@1=1234,7", as ln-poll's own writes are written
    bool done = false;
};

class GatewayBackend : public lngateway::Backend, public EngineObserver
{
public:
    // `reads` are ln-poll's variables (the polled ranges until their blocks
    // are seen on the line); `stations` those ln-poll talks to. Observes the
    // engine until destroyed.
    GatewayBackend(PollEngine &engine, const std::vector<Variable> &reads, std::set<int> stations);
    ~GatewayBackend() override;
    GatewayBackend(const GatewayBackend &) = delete;
    GatewayBackend &operator=(const GatewayBackend &) = delete;
    // What tells the server that completions wait (its wake()).
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

    // The server's thread.
    bool servesStation(int station) override;
    lngateway::Lookup lookup(int station, AreaId area, int address, int count, std::vector<uint16_t> *values) override;
    int queueOnce(int station, AreaId area, int address, int count) override;
    int queueWrite(int station, AreaId area, int address, const std::vector<uint16_t> &values) override;
    bool withdraw(int id) override;
    void takeFinished(std::vector<lngateway::FinishedRequest> *out) override;

    // The engine's. Keeps the completions of the server's requests, returns
    // the others (the cycle thread).
    std::vector<Completion> completed(const std::vector<Completion> &all) override;
    // Every exchange: the blocks polled.
    void exchanged(const Exchange &e) override;
    // Every write, ln-poll's own and the clients': the one-shot reads it
    // overlaps are answered given up.
    void wrote(const Variable &v, int id) override;

    std::vector<ClientWrite> takeFinishedWrites();

private:
    using Element = std::tuple<int, int, int>;  // station, area id, address
    struct Queued
    {
        int id;  // the server's
        bool write;
        Variable var;
        // A one-shot read that a write to its range overlapped: the mirror it
        // is answered from may hold the write's value rather than a reply.
        bool overtaken;
        bool withdrawn;  // answered at its deadline: its completion is dropped
    };
    struct Held
    {
        int id;  // the server's
        bool write;
        Variable var;
    };

    static Variable Make(int station, AreaId area, int address, int count);
    bool polled(const Variable &v) const;   // under lock_
    void overtake(const AreaRange &write);  // under lock_: marks the one-shot reads it overlaps
    void handOver();                        // under lock_: the next held request to the driver, if none is there
    bool linkDown(int station) const;

    PollEngine &engine_;
    std::function<void()> wake_;
    const std::set<int> stations_;
    // Guards what follows. Held across the engine's write(), which tells
    // wrote() of it on the same thread.
    mutable std::recursive_mutex lock_;
    std::vector<AreaRange> ranges_;                  // polled: ln-poll's variables and the blocks seen
    std::set<AreaRange> blocks_;                     // the blocks seen, so each is added once
    std::map<std::pair<bool, int>, Queued> queued_;  // by (one-shot, the engine's id)
    std::map<int, AreaRange> writes_;                // every write in the driver's list, by the engine's id
    std::set<Element> confirmed_;                    // elements a confirmed write changed, not read since
    std::vector<Held> held_;                         // client requests not handed to the driver yet
    int handedOver_ = 0;                             // client requests in the driver's lists
    std::vector<lngateway::FinishedRequest> done_;
    std::vector<ClientWrite> finished_;
    int nextId_ = 1;
};

// The server and its backend as ln-poll runs them beside its loop.
struct GatewayService
{
    GatewayService(PollEngine &engine, const std::vector<Variable> &reads, std::set<int> stations,
                   const lngateway::ServerConfig &config)
        : backend(engine, reads, std::move(stations)), thread(config, &backend)
    {
        backend.setWake([this] { thread.wake(); });
    }
    GatewayBackend backend;
    lngateway::GatewayThread thread;
};

} // namespace lnpoll

#endif
