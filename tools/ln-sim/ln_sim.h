// ln-sim: a simulated Korlund LN controller, a Modbus RTU slave on a serial
// line, a pseudo-terminal or TCP. The Simulator joins the parts, each in its
// file: area_table (the memory's areas), memory_model (one image per
// station), modbus_engine (libmodbus checks and answers each request),
// request_framer (requests cut by their length), serial_transport and
// tcp_transport (the lines), fault_plan (the faults tests need); ln_sim.cpp
// serves the line and sends the replies.
#ifndef LN_SIM_H
#define LN_SIM_H

#include "area_table.h"
#include "fault_plan.h"
#include "line_format.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lnsim {

class MemoryModel;
class ModbusEngine;
class RequestFramer;
class SerialTransport;
class TcpTransport;

struct Options
{
    std::vector<int> stations{ 1 };  // station numbers answered (1..247)
    bool live = false;               // keep demo values moving (counter, clock, toggling bits)
    int baud = lnserial::LineFormat().baud;  // sets the silent interval that ends a request of unknown length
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

// Counters a test can watch.
struct Stats
{
    long requests = 0;    // well-formed requests addressed to a served station or broadcast
    long replies = 0;     // replies written to the line
    long exceptions = 0;  // of them exception replies
    long badFrames = 0;   // frames dropped for a bad CRC, or unfinished
    long ignored = 0;     // frames for stations not served or silent, dropped while stopped or as a fault
};

// How long the rest of a request that has begun may take to come before its
// bytes are dropped, on a serial line as over TCP: far longer than any pause
// a loaded host makes, short enough that a line is soon clean again.
const Milliseconds kRequestGiveUp(1000);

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
    // one memory (see tcp_transport.h). Port 0 picks a free port;
    // devicePath() then reads "tcp://ADDRESS:PORT" and tcpPort() the port.
    bool listenTcp(const std::string &address, int port, std::string *error);
    int tcpPort() const;
    const std::string &devicePath() const { return devicePath_; }

    // The serving thread runs from openPty/openDevice until destruction.
    // stop() pulls the cable: requests vanish unanswered until start().
    void stop() { answering_ = false; }
    void start() { answering_ = true; }
    bool answering() const { return answering_.load(); }

    // Fault injection for the next replies.
    void delayReplies(int ms, int count = 1) { faults_.delayReplies(ms, count); }  // answer late
    void corruptReplies(int count = 1) { faults_.corruptReplies(count); }       // flip one byte of the reply
    // Answer too late, whatever the host's timeout: the next `count` replies
    // are held back until another request comes (the host's retry), then go
    // out in one piece with its answer right behind them.
    void holdReplies(int count = 1) { faults_.holdReplies(count); }
    // Random faults from now on; the seed makes a run repeatable.
    void setFaultRates(const FaultRates &rates, uint64_t seed = 1) { faults_.setRates(rates, seed); }

    // One station goes silent (requests to it unanswered, broadcasts not
    // carried out) until resumeStation; the others go on answering.
    void stallStation(int station) { faults_.stallStation(station); }
    void resumeStation(int station) { faults_.resumeStation(station); }
    // The station restarts: silent for `down`, then answers again with its
    // memory as it was.
    void restartStation(int station, Milliseconds down) { faults_.restartStation(station, down); }

    // Direct access to the memory, as the controller's own program would.
    // The first served station is the default.
    int word(const std::string &area, int address, int station = -1) const;
    bool bit(const std::string &area, int address, int station = -1) const;
    void setWord(const std::string &area, int address, int value, int station = -1);
    void setBit(const std::string &area, int address, bool on, int station = -1);

    Stats stats() const;

private:
    bool startServing(std::string *error);
    void serve();
    void serveSerial();
    void handle(const std::vector<uint8_t> &frame, const std::function<bool(const std::vector<uint8_t> &)> &write);
    void sendReply(std::vector<uint8_t> reply, bool corrupt,
                   const std::function<bool(const std::vector<uint8_t> &)> &write);
    void count(long Stats::*counter, long n = 1);
    void lineEvent(const std::string &text) const;
    void pauseFor(Milliseconds ms) const;
    void tick();
    Milliseconds gap() const;

    Options options_;
    std::string devicePath_;
    lnserial::LineFormat format_;  // of the device served; a pty's times at options_.baud
    std::unique_ptr<MemoryModel> memory_;
    std::unique_ptr<ModbusEngine> engine_;
    std::unique_ptr<SerialTransport> serial_;  // one of these two
    std::unique_ptr<TcpTransport> tcp_;
    FaultPlan faults_;
    std::vector<uint8_t> held_;  // replies held back, on the serving thread only
    int heldReplies_ = 0;
    mutable std::mutex statsLock_;
    Stats stats_;
    std::atomic<bool> answering_{ true };
    std::atomic<bool> quit_{ false };
    std::thread thread_;
    Clock::time_point start_;
};

} // namespace lnsim

#endif
