// The host's line: Modbus RTU timing on the port that carries the frames (a
// serial device, or RTU over TCP): the silent interval before a request, the
// end of a reply, an adapter's echo, a device that goes away.
#ifndef LN_POLL_RTU_LINE_H
#define LN_POLL_RTU_LINE_H

#include "line_format.h"
#include "line_settings.h"
#include "port.h"
#include "reply_framer.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lnpoll {

// Wire timings in nanoseconds, from the settings.
struct RtuTiming
{
    int64_t charNs = 0;         // one character: start bit, data bits, parity, stop bits
    int64_t silenceNs = 0;      // 3.5 characters (1.75 ms above 19200 baud), never less
    int64_t byteTimeoutNs = 0;  // the longest pause inside a reply
    static RtuTiming Of(const LineSettings &s);
};

lnserial::LineFormat FormatOf(const LineSettings &s);

// Silent: nothing came back, so the line does not echo (and the station did
// not answer).
enum class EchoFinding { Echoes, NoEcho, Silent, Unknown };

// What became of one reply.
struct ReplyOutcome
{
    bool complete = false;  // the reply reached its length (or was an exception)
    int foreign = 0;        // frames of other requests set aside meanwhile
    int dropped = 0;        // bytes that started no frame (noise)
    Cause foreignCause = Cause::None;  // what told the last frame set aside from the reply
    int copies = 0;                    // byte-exact copies of the request set aside (echo not known)
};

// What quiet() found on the line before a request.
struct QuietOutcome
{
    int discarded = 0;   // bytes read away
    int late = 0;        // whole frames: the late answer that was owed
    int unexpected = 0;  // whole frames where none was owed: a copy of an answer
};

// Sees what passes through the line, for a capture: each frame as it is
// handed over, the echo taken back, the bytes read; listened() ends a stretch
// of listening (a reply, a wait for quiet). Times are the line's clock.
class LineTap
{
public:
    virtual ~LineTap() = default;
    virtual void sent(const QByteArray &frame, int64_t ns) = 0;
    virtual void echoed(const QByteArray &copy, int64_t ns) = 0;
    virtual void received(const char *bytes, int size, int64_t ns) = 0;
    virtual void listened() = 0;
};

class RtuLine
{
public:
    RtuLine() = default;
    ~RtuLine();
    RtuLine(const RtuLine &) = delete;
    RtuLine &operator=(const RtuLine &) = delete;

    void setClock(lnserial::ClockNs clock) { clock_ = clock; }
    void setTap(LineTap *tap) { tap_ = tap; }
    // What carries the frames; unset, the device name decides (tests hand
    // in a port of their own).
    // Every wait ends soon after this is set (a signal asked to stop).
    void setStop(const std::atomic<bool> *stop) { stop_ = stop; }
    bool halted() const { return stop_ && stop_->load(); }
    void setPortMaker(std::function<std::unique_ptr<Port>()> maker) { portMaker_ = std::move(maker); }
    // Opens and locks the device; on failure fills *message with one line.
    OpenError open(const LineSettings &settings, std::string *message);
    // The same device again, with the same settings and lock.
    OpenError reopen(std::string *message) { return open(settings_, message); }
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // A serial wire under the frames; false for RTU over TCP, which has no
    // character timing, silent interval, echo or RTS.
    bool wire() const { return !port_ || port_->wire(); }
    // The device failed or went away (EIO, ENXIO, ENODEV, hang-up): the line
    // is closed, and lossReason() says why.
    bool lost() const { return lost_; }
    const std::string &lossReason() const { return lossReason_; }
    const RtuTiming &timing() const { return timing_; }
    // With echo on, the copy of each frame the adapter hands back is read,
    // compared and dropped before the reply.
    void setEcho(bool on) { echo_ = on; }
    bool echo() const { return echo_; }
    int64_t echoMismatches() const { return echoMismatches_; }
    // While it is not known whether the line echoes (echo off meanwhile), a
    // reply byte-identical to the request (a single write's acknowledgement)
    // may be the line's copy of it; receive() sets one aside and listens on.
    void setEchoUnknown(bool on) { echoUnknown_ = on; }
    // Whole frames found ahead of an echo since last asked.
    int takeStray()
    {
        const int n = stray_;
        stray_ = 0;
        return n;
    }

    // Waits until the line has been quiet for the silent interval since the
    // last byte on it, discarding whatever arrives or waits meanwhile; for at
    // most maxWaitUs. After a reply that never came, the line is quiet only
    // once that reply has come late (set aside, counted in *lateFrames) or
    // nothing has come for guardUs: RTU has no transaction number, and a late
    // answer must never be taken for the next request's. One that has begun
    // (its whole header in) is awaited to its end or maxWaitUs, whatever
    // pause it makes. Returns the bytes discarded.
    int quiet(int64_t maxWaitUs, int64_t guardUs = 0, int *lateFrames = nullptr);
    QuietOutcome quietFor(int64_t maxWaitUs, int64_t guardUs);
    // Hands the whole frame to the line (and takes its echo back). False
    // when it could not; lost() tells whether the device went away.
    bool send(const QByteArray &frame);
    // Collects the answer to `request` into *reply (its capacity is reused):
    // it ends at `expected` bytes (any count when -1), at 5 for an exception,
    // or when no reply began within timeoutUs of the end of the frame sent,
    // or at a pause longer than the byte timeout. Frames of other stations or
    // functions are set aside and listening goes on. With the echo unknown,
    // a first frame equal to the request is set aside too: only a second
    // one is the reply, and a copy alone is no reply.
    void receive(const QByteArray &request, int expected, int64_t timeoutUs, QByteArray *reply,
                 ReplyOutcome *outcome = nullptr);
    // Raw: whatever comes is the reply.
    QByteArray receive(int expected, int64_t timeoutUs);
    // Waits until the frame sent has left the line, then us more: a
    // broadcast's turnaround, so slow stations can act on it.
    void turnaround(int64_t us);
    // Waits ns with nothing to read, on the port's clock.
    void pause(int64_t ns);
    // Sends a read request and tells from what comes back whether the line
    // hands the master its own bytes (a read reply never equals its request).
    // A byte-exact copy of the request, the request's well-formed answer
    // with nothing ahead of it, or silence decides; anything else (noise, a
    // garbled or half copy, another station's frame first) leaves it
    // unknown. Unless the answer came, it is owed, so the next request waits
    // for it or the guard. *back: what came.
    EchoFinding findEcho(const QByteArray &readRequest, int64_t timeoutUs, QByteArray *back = nullptr);
    // findEcho, known to echo.
    bool probeEcho(const QByteArray &readRequest, int64_t timeoutUs)
    {
        return findEcho(readRequest, timeoutUs) == EchoFinding::Echoes;
    }

private:
    enum class Wait { Data, Timeout, Lost };
    int64_t now() const { return clock_(); }
    Wait waitReadable(int64_t untilNs);
    int readSome(char *buf, int size);
    void markLost(const char *what, int error);
    bool writeAll(const QByteArray &frame);
    bool takeEcho(const QByteArray &frame);
    bool setRts(bool on);
    // Whether b begins as the owed answer would (its station, then its function).
    bool leadsOwed(const QByteArray &b) const;
    // Appends what came to *lead (the head of an answer cut short); true
    // when that makes it a whole frame with its CRC. *leading goes false
    // once what came cannot be its rest.
    static bool restCame(QByteArray *lead, bool *leading, const char *bytes, int size);

    lnserial::ClockNs clock_ = lnserial::MonotonicNs;
    std::function<std::unique_ptr<Port>()> portMaker_;
    const std::atomic<bool> *stop_ = nullptr;
    LineSettings settings_;
    std::unique_ptr<Port> port_;
    int fd_ = -1;
    RtuTiming timing_;
    bool echo_ = false;
    bool echoUnknown_ = false;
    bool lost_ = false;
    std::string lossReason_;
    int64_t echoMismatches_ = 0;
    int stray_ = 0;
    bool owed_ = false;         // a reply awaited did not come: it may still
    int64_t owedSinceNs_ = 0;   // since the exchange ended
    QByteArray owedHeader_ = QByteArray(2, '\0');  // its request's station and function
    // An answer cut short, as far as it came: its rest may come in a later
    // window, after other exchanges, and makes it whole there.
    QByteArray owedHead_;
    bool resync_ = false;       // a late answer came where none was awaited: more may be on the way
    bool lateInEcho_ = false;   // the echo of the frame sent came garbled, or with the rest of an answer cut short
    int carried_ = 0;           // bytes read past a reply, counted as stale before the next request
    int64_t lastBusyNs_ = 0;    // when the line last carried a byte, ours or a station's
    int64_t sentNs_ = 0;        // when the frame sent will have left the line
    ReplyFramer framer_;
    LineTap *tap_ = nullptr;
};

} // namespace lnpoll

#endif
