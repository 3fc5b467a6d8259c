// ln-sim: a simulated Korlund LN controller, a Modbus RTU slave on a serial
// line or a pseudo-terminal. libmodbus checks and answers the requests; this
// layer frames them off the line, keeps one memory image per station, refuses
// what the controller has no memory for, and injects the faults tests need.
#ifndef LN_SIM_H
#define LN_SIM_H

#include "line_format.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;

namespace lnsim {

enum class AreaKind { Bit, Word };

// One memory area of the controller as it appears on the line.
struct Area
{
    const char *name;
    AreaKind kind;
    int base;      // first Modbus address (coil or holding register)
    int size;      // number of bits or registers
    bool writable; // X and AI are inputs
};

// The thirteen areas. Bit areas are sized in whole bytes: the controller keeps
// bits in bytes and the host reads them eight at a time.
const std::vector<Area> &Areas();
const Area *FindArea(const std::string &name);

struct Options
{
    std::vector<int> stations{ 1 };  // station numbers answered (1..247)
    bool live = false;               // keep demo values moving (counter, clock, toggling bits)
    int baud = 19200;                // sets the silent interval that ends a request
    int minGapMs = 2;                // a pty is not a wire: bytes of one frame may arrive apart
    // openPty keeps the slave side open too, so the line never goes away
    // while a host closes and reopens it. Off, the line is gone whenever no
    // host holds it.
    bool holdPtySlave = true;
    // Called on the serving thread: the line went away or came back, a TCP
    // client came or went; and one line per injected rate-based fault.
    std::function<void(const std::string &)> onLineEvent;
    std::function<void(const std::string &)> onFault;
};

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Faults drawn at random for each request to a served station. Rates are
// probabilities (0..1); `delay` holds back every reply.
struct FaultRates
{
    double drop = 0;       // the request is lost on the line: not carried out, no reply
    double corrupt = 0;    // carried out; one byte of the reply is flipped
    double exception = 0;  // not carried out; exception 0x06 (device busy) comes back
    Milliseconds delay{ 0 };
};

// Counters a test can watch.
struct Stats
{
    long requests = 0;    // well-formed requests addressed to a served station or broadcast
    long replies = 0;     // replies written to the line
    long exceptions = 0;  // of them exception replies
    long badFrames = 0;   // frames dropped for a bad CRC or a short frame
    long ignored = 0;     // frames for stations not served or silent, dropped while stopped or as a fault
};

class Simulator
{
public:
    explicit Simulator(Options options = Options());
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Creates a pseudo-terminal pair and serves its master side; the host opens
    // devicePath(). Returns false with a message on failure.
    bool openPty(std::string *error);
    // Serves a real serial line (8 data bits; parity 'N', 'E' or 'O'). When
    // the device goes away (unplugged, or the far end of a pseudo-terminal
    // closed) it is opened again by its path once it is back.
    bool openDevice(const std::string &path, int baud, char parity, int stopBits, std::string *error);
    // Serves RTU frames over TCP to several clients side by side, over the
    // one memory; each request is framed by its length, whatever the
    // segments it came in. Port 0 picks a free port; devicePath() then reads
    // "tcp://ADDRESS:PORT" and tcpPort() the port.
    bool listenTcp(const std::string &address, int port, std::string *error);
    int tcpPort() const { return tcpPort_; }
    const std::string &devicePath() const { return devicePath_; }

    // The serving thread runs from openPty/openDevice until destruction.
    // stop() pulls the cable: requests vanish unanswered until start().
    void stop();
    void start();
    bool answering() const { return answering_.load(); }

    // Fault injection for the next replies.
    void delayReplies(int ms, int count = 1);   // answer late
    void corruptReplies(int count = 1);         // flip one byte of the reply
    // Answer too late, whatever the host's timeout: the next `count` replies
    // are held back until another request comes (the host's retry), then go
    // out in one piece with its answer right behind them.
    void holdReplies(int count = 1);
    // Random faults from now on; the seed makes a run repeatable.
    void setFaultRates(const FaultRates &rates, uint64_t seed = 1);

    // One station goes silent (requests to it unanswered, broadcasts not
    // carried out) until resumeStation; the others go on answering.
    void stallStation(int station);
    void resumeStation(int station);
    // The station restarts: silent for `down`, then answers again with its
    // memory as it was.
    void restartStation(int station, Milliseconds down);

    // Direct access to the memory, as the controller's own program would.
    // The first served station is the default.
    int word(const std::string &area, int address, int station = -1) const;
    bool bit(const std::string &area, int address, int station = -1) const;
    void setWord(const std::string &area, int address, int value, int station = -1);
    void setBit(const std::string &area, int address, bool on, int station = -1);

    Stats stats() const;

private:
    struct Station;
    enum class LineKind { PtyMaster, Device, Tcp };
    enum class ReadResult { Nothing, Frame, Gone };
    enum class Fault { None, Drop, Corrupt, Exception };
    bool setUpModbus(std::string *error);
    bool configureDevice(int fd, std::string *error);
    lnserial::LineFormat lineFormat() const;
    void serve();
    struct TcpClient;
    void serveClients();
    void takeClient();
    bool readClient(TcpClient &client);
    void handleClient(TcpClient &client);
    ReadResult readFrame(std::vector<uint8_t> &frame);
    void loseLine();
    bool takeLineBack();
    void handle(const std::vector<uint8_t> &frame);
    void count(long Stats::*counter);
    bool liftRequest(int number, const std::vector<uint8_t> &frame, uint8_t *req, int *length);
    void carryOut(int number, const uint8_t *req, int length, int exception);
    std::vector<uint8_t> takeReply();
    Fault drawFault(int number, int function);
    bool silent(int number) const;
    void sendReply(std::vector<uint8_t> reply, bool corrupt);
    bool writeLine(const std::vector<uint8_t> &bytes);
    void pauseFor(Milliseconds ms) const;
    void tick();
    Station *station(int number) const;
    int gapMs() const;

    Options options_;
    std::string devicePath_;
    LineKind kind_ = LineKind::PtyMaster;
    bool lineUp_ = true;   // serving thread only
    int baud_ = 19200, stopBits_ = 1;
    char parity_ = 'E';
    int listenFd_ = -1;
    std::vector<std::unique_ptr<TcpClient>> clients_;  // serving thread only
    int tcpPort_ = 0;
    int lineFd_ = -1;
    int ptySlaveFd_ = -1;  // held open so the master never reads EIO while the host reconnects
    int pairFd_[2] = { -1, -1 };  // [0] ours, [1] libmodbus's
    modbus_t *ctx_ = nullptr;
    std::map<int, std::unique_ptr<Station>> stations_;
    mutable std::mutex memory_;
    mutable std::mutex faultsLock_;
    int delayMs_ = 0, delayCount_ = 0, corruptCount_ = 0, holdCount_ = 0;
    FaultRates rates_;
    std::mt19937_64 random_;
    std::map<int, Clock::time_point> silentUntil_;  // per station; max() while stalled
    std::vector<uint8_t> held_;  // replies held back, on the serving thread only
    int heldReplies_ = 0;
    Stats stats_;
    std::atomic<bool> answering_{ true };
    std::atomic<bool> quit_{ false };
    std::thread thread_;
    Clock::time_point start_;
};

} // namespace lnsim

#endif
