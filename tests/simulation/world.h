// The simulated world around the engine: the virtual clock, the wire with
// the schedule's faults, the controller model and the port the engine is
// handed. Single-threaded: time moves only inside the port's waits.
#ifndef LN_SIMULATION_WORLD_H
#define LN_SIMULATION_WORLD_H

#include "sim.h"

#include "port.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace sim {

int64_t Now();
int64_t VirtualClock();  // the engine's clock

// Where a value lives in the controller: coils and holding registers apart.
struct Cell
{
    bool coil;
    int address;
    bool operator<(const Cell &o) const { return coil != o.coil ? coil < o.coil : address < o.address; }
};

struct Stamp
{
    int64_t ns;
    int value;
};

class World
{
public:
    explicit World(const Schedule &s);

    // The port's side.
    int open(std::string *message);
    void close(int fd);
    ssize_t write(int fd, const char *data, size_t size);
    int poll(int fd, int64_t timeoutNs, short *revents);
    ssize_t read(int fd, char *buf, size_t size);
    void sleep(int64_t ns);
    void flushInput(int fd);
    void drainOutput(int fd);

    // The simulator's side.
    // Runs the clock on to at most untilNs, stopping early when the engine
    // has something to read or a stop came; true if it stopped for the stop.
    bool advance(int64_t untilNs, int fd);
    std::function<void(const Op &)> onOp;     // a host request or life event falls due
    std::function<void()> onTick;             // after each event: the checks that run on time

    int64_t frames() const { return frames_; }
    int opens() const { return opens_; }
    bool deviceAway() const { return lossPending_; }
    int64_t backAtNs() const { return backAtNs_; }
    int losses() const { return losses_; }
    int64_t stopAtNs = -1;                     // when the schedule's stop was asked
    bool stopNow = false;                      // set by onOp: the port returns as a signal would
    bool quiet() const;                        // the faults are over
    // What the controller said and did.
    const std::map<Cell, std::vector<Stamp>> &replied() const { return replied_; }
    const std::map<Cell, std::vector<Stamp>> &applied() const { return applied_; }
    int value(const Cell &c) const;
    bool wire() const { return s_.wire; }
    // Whether any byte reached the engine within withinNs of the last frame it sent.
    bool bytesCameAfterLastFrame(int64_t withinNs) const;
    // Whether these bytes are a frame someone put on the wire as it is (an
    // answer, a request or its copy, another station's frame), not one a
    // fault garbled into another with a good CRC.
    bool genuine(const QByteArray &frame) const { return genuine_.count(frame) != 0; }
    // Requests the controller heard garbled, yet with a good CRC.
    int forgedHeard() const { return forgedHeard_; }
    void lose(const Op &o);
    std::string log;          // what the wire did, for a verbose run

private:
    struct Event
    {
        int64_t at;
        uint64_t seq;
        std::function<void()> act;
        bool operator>(const Event &o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void at(int64_t ns, std::function<void()> act);
    void deliver(int64_t ns, const QByteArray &bytes, int64_t pauseNs, int pauseAt);
    void deliverFaulted(int64_t ns, const QByteArray &bytes, Where where, int exchange);
    QByteArray faulted(const QByteArray &bytes, Where where, int exchange, int64_t *pauseNs, int *pauseAt,
                       int64_t *lateNs, int64_t *duplicateGapNs);
    void hear(const QByteArray &frame, const QByteArray &sent, int exchange);
    bool lateRequest(int exchange) const;
    QByteArray answer(const QByteArray &frame, int64_t ns);

    const Schedule &s_;
    std::mt19937_64 rng_;
    int64_t charNs_, silenceNs_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
    std::multimap<int64_t, char> input_;  // bytes on their way to the engine, by arrival
    int fd_ = -1, nextFd_ = 3;
    int connection_ = 0;                  // bumped at each open and loss
    bool dead_ = false;                   // the open descriptor lost its device
    LossKind deadHow_ = LossKind::Reset;
    bool lossPending_ = false;
    int64_t backAtNs_ = 0, absentUntilNs_ = 0;
    int losses_ = 0, opens_ = 0;
    int64_t wireFreeNs_ = 0;
    int64_t startNs_ = 0;
    int64_t lastArrivalNs_ = 0, lastFrameStartNs_ = 0;
    std::vector<int64_t> arrivals_;
    int64_t frames_ = 0;
    int heard_ = 0;                       // requests the controller took for itself
    std::map<int, int> regs_, coils_;
    std::map<Cell, std::vector<Stamp>> replied_, applied_;
    int liveValue_ = 0;
    std::set<QByteArray> genuine_;
    int forgedHeard_ = 0;
};

class SimPort : public lnpoll::Port
{
public:
    explicit SimPort(World *w) : w_(w) {}
    int open(const lnpoll::LineSettings &, lnpoll::OpenError *error, std::string *message) override;
    void close(int fd) override { w_->close(fd); }
    ssize_t write(int fd, const char *data, size_t size) override { return w_->write(fd, data, size); }
    bool wire() const override;
    int poll(int fd, short events, int64_t timeoutNs, short *revents) override;
    ssize_t read(int fd, char *buf, size_t size) override { return w_->read(fd, buf, size); }
    void sleep(int64_t ns) override { w_->sleep(ns); }
    void flushInput(int fd) override { w_->flushInput(fd); }
    void drainOutput(int fd) override { w_->drainOutput(fd); }
    bool setRts(int, bool) override { return true; }

private:
    World *w_;
};

} // namespace sim

#endif
