// A Modbus TCP server in front of ln-poll's mirror: any number of SCADA or
// historian clients read what ln-poll already polls at no cost on the line,
// and never a stale value as good.
//
// The server is one reactor over non-blocking sockets: descriptors() says
// what to wait for, service(nowNs) does whatever is ready and never blocks.
// It keeps no values of its own; everything about the controller comes from
// a Backend, which ln-poll implements on its engine. GatewayThread runs the
// reactor on a thread of its own, which is how ln-poll is meant to use it:
// the cycle thread blocks in the serial line's waits for up to a reply
// timeout, and a read answered from the mirror should not wait for the line.
#ifndef LN_GATEWAY_MODBUS_TCP_SERVER_H
#define LN_GATEWAY_MODBUS_TCP_SERVER_H

#include "area_map.h"
#include "gateway_pdu.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace lngateway {

// What the mirror holds for a range of one area at one station.
enum class Lookup {
    Values,     // every value lies in a polled block and is valid: `values` holds them
    NotValid,   // some value is not valid now (link down, never read, a write unconfirmed, polled or not)
    NotPolled,  // some value lies outside every polled block
    // Polled, and not valid only because a confirmed write changed it and
    // its block was not read since, on a link that is up: read it through
    // the line rather than answer 0x0B until the cycle comes round.
    ReadThrough,
};

// What queueOnce and queueWrite return instead of an id.
const int kQueueFull = -1;  // the queue is full: 0x06, the client asks again
const int kLinkDown = -2;   // the station's link is down: 0x0B at once, nothing queued

// A request the backend finished: a one-shot read or a write.
struct FinishedRequest
{
    int id = 0;
    bool done = false;             // false: given up
    std::vector<uint16_t> values;  // a read's values, as for lookup()
};

// The controller as the server sees it. Addresses and counts are in the
// area's own units (bits in a bit area, registers in a word area), inside the
// area's capacity: the server has mapped and checked them. Values are 0/1
// per bit, 0..65535 per register.
//
// Every call comes from the thread that runs service(). A backend whose
// completions arrive on another thread calls Server::wake() (any thread)
// when it has some, so that the reactor takes them at once.
class Backend
{
public:
    virtual ~Backend() = default;
    // Whether ln-poll talks to this station at all; if not, exception 0x0A.
    virtual bool servesStation(int station) = 0;
    // The backend alone judges whether values are valid: the server serves
    // what this says, a range a queued write overlaps included.
    virtual Lookup lookup(int station, AreaId area, int address, int count, std::vector<uint16_t> *values) = 0;
    // Queue one read through the driver's one-shot list, or one write
    // through its write queue. A request id (>= 0), or kQueueFull or
    // kLinkDown. The id comes back in a FinishedRequest.
    virtual int queueOnce(int station, AreaId area, int address, int count) = 0;
    virtual int queueWrite(int station, AreaId area, int address, const std::vector<uint16_t> &values) = 0;
    // The answer deadline has passed: takes back a request that is not on
    // the line yet. True when it is gone for good (a write will never land,
    // no completion comes); false when it is under way and will finish.
    virtual bool withdraw(int id) = 0;
    // Appends the completions since the last call.
    virtual void takeFinished(std::vector<FinishedRequest> *out) = 0;
};

struct ServerConfig
{
    std::string address = "127.0.0.1";
    int port = 502;                      // 0: any free port (see Server::port())
    int maxClients = 32;                 // one more makes room by closing the client silent longest
    int64_t idleNs = 60LL * 1000000000;  // no request and nothing waiting this long: closed
    // One-shot reads and writes waiting. Each client has one place of its
    // own, so that no set of clients keeps another from its first request;
    // beyond it, they share maxWaiting, at most maxWaitingPerClient each.
    int maxWaiting = 32;
    int maxWaitingPerClient = 8;
    int64_t answerNs = 3LL * 1000000000;  // every request answered within this (a write on the line: when judged)
    size_t outputBound = 8 * kMaxMbapFrameBytes;  // queued reply bytes; beyond, a client's requests wait unread
    std::map<int, int> units;                     // unit id -> station; any other unit id is the station itself
};

// Parses `--serve-unit`'s argument, UNIT=STATION (unit 0..255, station
// 1..247) into `config`. False with a message.
bool ParseServeUnit(const std::string &text, ServerConfig *config, std::string *message);

// Parses `--serve`'s argument, [ADDRESS:]PORT (IPv4 or localhost; loopback
// when left out). False with a message when it is not one; `warning` is set
// when the address is not loopback.
bool ParseServe(const std::string &text, ServerConfig *config, std::string *message, std::string *warning);

// One client's figures, for --stats.
struct ClientStats
{
    int id = 0;
    std::string peer;        // address:port
    int64_t requests = 0;    // whole requests received
    int64_t fromMirror = 0;  // reads answered at once from the mirror
    int64_t once = 0;        // reads sent through the one-shot list
    int64_t writes = 0;      // writes queued
    int64_t exceptions = 0;  // exception replies, all codes
    int64_t notValid = 0;    // of them, 0x0B
    int64_t busy = 0;        // of them, 0x06
    int64_t bytesIn = 0, bytesOut = 0;
    bool held = false;  // its replies fill the output bound: it is read no more until it reads them
};

struct ServerStats
{
    std::vector<ClientStats> clients;  // connected now
    ClientStats departed;              // the sum over clients gone
    int64_t accepted = 0;
    int64_t refused = 0;  // over the client bound: closed to make room for a new one
    int64_t idleClosed = 0;
    int64_t malformed = 0;  // closed for a frame that broke MBAP
    int64_t overdue = 0;    // answered 0x0B at the answer deadline
    int waiting = 0;        // one-shot reads and writes waiting now
};

class Server
{
public:
    Server(ServerConfig config, Backend *backend);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens. False with a message.
    bool open(std::string *message);
    int port() const { return port_; }

    // What the caller waits on before the next service(): the listening
    // socket, the wake-up descriptor and every client.
    void descriptors(std::vector<pollfd> *fds) const;
    // When service() must run next even if nothing is ready (an idle
    // client's deadline); INT64_MAX if never.
    int64_t nextDeadlineNs() const;
    // Accepts, reads, answers, takes the backend's completions, closes idle
    // clients. Never blocks.
    void service(int64_t nowNs);
    // Makes service() run soon: for a backend with completions, from any thread.
    void wake() const;

    ServerStats stats() const;
    // One line for the operator: a client refused, closed for a bad frame or
    // for idleness.
    std::function<void(const std::string &)> onLog;

private:
    struct Client;
    struct Waiting
    {
        int client;
        ClientRequest request;
        int station;
        Target target;
        bool read;
        bool reserved;       // in its client's own place, not the shared bound
        int64_t deadlineNs;  // INT64_MAX once it is known to be on the line
    };

    void accept(int64_t nowNs);
    void makeRoom();
    void expire(int64_t nowNs);
    void release(const Waiting &w, Client *c);
    Client *find(int id);
    void readFrom(Client &c, int64_t nowNs);
    void parse(Client &c);
    void handle(Client &c, const ClientRequest &request);
    void complete(const FinishedRequest &completion);
    void writeTo(Client &c, int64_t nowNs);
    void reply(Client &c, std::vector<uint8_t> &bytes);
    void exception(Client &c, const ClientRequest &request, int code);
    void close(Client &c, const std::string &why);
    void log(const std::string &line);

    ServerConfig config_;
    Backend *backend_;
    int listen_ = -1;
    int wake_ = -1;  // an eventfd
    int port_ = 0;
    int nextId_ = 1;
    std::vector<std::unique_ptr<Client>> clients_;
    std::map<int, Waiting> waiting_;  // by backend request id
    std::vector<FinishedRequest> finished_;
    int shared_ = 0;     // waiting requests beyond their clients' own places
    int64_t nowNs_ = 0;  // the time service() was given
    ServerStats stats_;
};

// Runs a Server on a thread of its own until destroyed. The backend is
// called on that thread only.
class GatewayThread
{
public:
    GatewayThread(ServerConfig config, Backend *backend);
    ~GatewayThread();
    bool start(std::string *message);
    int port() const { return server_.port(); }
    void wake() { server_.wake(); }
    // The figures as of now, for any thread: it waits for the reactor to
    // finish a turn begun after the call, so everything a client has seen
    // before the call is counted.
    ServerStats stats() const;
    std::function<void(const std::string &)> &onLog() { return server_.onLog; }

private:
    void run();

    Server server_;
    std::thread thread_;
    std::atomic<bool> stop_{ false };
    mutable std::mutex statsLock_;  // guards what follows
    mutable std::condition_variable published_;
    uint64_t turns_ = 0;  // turns published
    bool running_ = false;
    ServerStats stats_;
};

} // namespace lngateway

#endif
