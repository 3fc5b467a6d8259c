// The wire between the engine and the controller, with the schedule's faults
// on it: the bytes on their way to the engine, one character apart; the
// request as the controller hears it; the device that opens, goes away and
// comes back. The port the engine is handed (SimPort) works on it.
#ifndef LN_SIMULATION_WIRE_H
#define LN_SIMULATION_WIRE_H

#include "clock.h"
#include "sim.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Wire
{
public:
    Wire(const Schedule &s, Clock *clock);

    // The port's side.
    int open(std::string *message);
    void close(int fd);
    ssize_t write(int fd, const char *data, size_t size);
    int poll(int fd, int64_t timeoutNs, short *revents);
    ssize_t read(int fd, char *buf, size_t size);
    void sleep(int64_t ns);
    void flushInput(int fd);
    void drainOutput(int fd);
    bool serial() const { return s_.wire; }

    // The controller's side: a frame heard whole (the line silent after
    // it), with the frame the engine sent; an answer handed to the wire.
    std::function<void(const QByteArray &heard, const QByteArray &sent, int exchange)> onHeard;
    // tail: a byte more after it, as some controllers send.
    void answer(const QByteArray &frame, bool tail, int exchange);
    // Bumped at each open and loss: what was on its way before is gone.
    int connection() const { return connection_; }

    // The simulator's side.
    std::function<void(int exchange, int64_t endNs)> onSent;  // a frame the engine sent has left
    void lose(const Op &o);
    // The process stops for ns: the engine's next wait returns only after
    // it, whatever came meanwhile, as a stopped process sees it on waking.
    void pauseProcess(int64_t ns) { pauseNs_ += ns; }
    // The time the process was stopped, so far: the engine can do nothing then.
    int64_t pausedNs() const { return pausedNs_; }
    bool stopNow = false;  // the port returns from its wait as a signal would
    int64_t frames() const { return frames_; }
    int opens() const { return opens_; }
    bool deviceAway() const { return lossPending_; }
    int64_t backAtNs() const { return backAtNs_; }
    int losses() const { return losses_; }
    bool quiet() const;  // the faults are over
    // Whether any byte reached the engine within withinNs of the last frame it sent.
    bool bytesCameAfterLastFrame(int64_t withinNs) const;
    // Whether these bytes are a frame someone put on the wire as it is (an
    // answer, a request or its copy, another station's frame), not one a
    // fault garbled into another with a good CRC.
    bool genuine(const QByteArray &frame) const { return genuine_.count(frame) != 0; }
    // Whether `taken`, here by now and not the answer to `exchange` itself,
    // came as the answer to another request before it in a way RTU cannot
    // tell from its own: beginning later than waitNs after that request
    // left, or as a copy of a whole answer after the line fell silent.
    enum class Limit { None, PastGuard, UnseenCopy };
    Limit limitOf(const QByteArray &taken, int exchange, int64_t waitNs) const;

private:
    // Runs the clock on to at most untilNs, stopping early when the engine
    // has something to read or a stop came; true if it stopped for the stop.
    bool advance(int64_t untilNs, int fd);
    // answers: the exchange whose answer the bytes carry, or -1.
    void deliver(int64_t ns, const QByteArray &bytes, int64_t pauseNs, int pauseAt, int answers = -1);
    // frameSize: of the answer in bytes, without a trailing byte.
    void deliverFaulted(int64_t ns, const QByteArray &bytes, Where where, int exchange, int frameSize = -1);
    QByteArray faulted(const QByteArray &bytes, Where where, int exchange, int64_t *pauseNs, int *pauseAt,
                       int64_t *lateNs, int64_t *duplicateGapNs);
    bool lateRequest(int exchange) const;
    void heard(const QByteArray &frame, const QByteArray &sent, int exchange, int conn);

    const Schedule &s_;
    Clock &clock_;
    int64_t charNs_, silenceNs_;
    std::multimap<int64_t, char> input_;  // bytes on their way to the engine, by arrival
    int fd_ = -1, nextFd_ = 3;
    int connection_ = 0;
    bool dead_ = false;  // the open descriptor lost its device
    LossKind deadHow_ = LossKind::Reset;
    bool lossPending_ = false;
    int64_t backAtNs_ = 0, absentUntilNs_ = 0;
    int losses_ = 0, opens_ = 0;
    int64_t wireFreeNs_ = 0;
    int64_t lastArrivalNs_ = 0, lastFrameStartNs_ = 0;
    std::vector<int64_t> arrivals_;
    int64_t frames_ = 0;
    std::set<QByteArray> genuine_;
    struct AnswerSent
    {
        int exchange;
        QByteArray bytes;              // as they came, faults and all
        std::vector<int64_t> arrival;  // of each byte
        bool unseenCopy;               // a copy no check on the line can tell apart
        size_t original;               // of a copy: the answer it copies; its own index otherwise
    };
    std::vector<AnswerSent> answers_;
    std::vector<int64_t> requestEndNs_;  // by exchange: when the request had left
    std::vector<QByteArray> requests_;   // by exchange
    int64_t pauseNs_ = 0, pausedNs_ = 0;
};

}  // namespace sim

#endif
