/*
 * Plays the line and the Modbus controller at its far end, on a clock that moves only while the
 * engine waits. write() numbers each frame as an exchange and puts on events_ the moment the
 * controller hears it, with the faults and ops due for that number. hear() then schedules the
 * reply, and deliver() places it in input_ as bytes dated with their arrival. advance(), run by
 * poll(), sleep() and drainOutput(), moves gNowNs to the next event or byte, and read() hands over
 * the bytes already due. A reply scheduled under an older connection_ is dropped when it falls
 * due.
 */
#include "world.h"

#include "line_format.h"
#include "modbus_frame.h"
#include "modbus_rtu.h"
#include "rtu_line.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>

namespace sim {

namespace {

// Shared by the whole process, since Now() and VirtualClock() take no world. Each World sets it
// back when built, so two worlds cannot run side by side.
int64_t gNowNs = 0;

// The cast keeps bytes from 0x80 up from turning negative where char is signed.
int B(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

// High byte first, as Modbus sends its 16-bit fields; the caller makes sure that b[i + 1] exists.
int W(const QByteArray &b, int i)
{
    return (B(b, i) << 8) | B(b, i + 1);
}

// What the controller holds before anything is written: distinct at every
// register, so an answer landing on another block shows.
int InitialRegister(int address)
{
    // 37 is odd, so no two of the 65536 addresses share a value: address 0 holds 11, address 1
    // holds 48.
    return (address * 37 + 11) & 0xFFFF;
}

int InitialCoil(int address)
{
    // The unsigned product wraps, and one of its middle bits gives a repeatable pattern without a
    // simple alternation from coil to coil.
    return static_cast<int>(((static_cast<uint32_t>(address) * 2654435761u) >> 13) & 1);
}

} // namespace

int64_t Now()
{
    return gNowNs;
}

int64_t VirtualClock()
{
    return gNowNs;
}

World::World(const Schedule &s) : s_(s), rng_(s.seed ^ 0x5DEECE66Dull)
{
    gNowNs = int64_t(1) << 42;  // far from zero, as a machine's clock is
    lnserial::LineFormat f;
    // Without a wire both times are zero: the bytes of a frame then arrive at one instant, and the
    // controller hears it without waiting for silence.
    charNs_ = s.wire ? lnserial::CharacterNs(f) : 0;
    silenceNs_ = s.wire ? lnserial::FrameSilenceNs(f) : 0;
    startNs_ = gNowNs;
}

// The second condition ends the faulty period after 60 virtual seconds, even if the engine has
// sent too few frames to use up faultExchanges.
bool World::quiet() const
{
    return frames_ >= s_.faultExchanges || gNowNs >= startNs_ + int64_t(60) * 1000000000;
}

// The maps hold only cells that were written or are live; any other cell is worked out from its
// address and not stored.
int World::value(const Cell &c) const
{
    const std::map<int, int> &m = c.coil ? coils_ : regs_;
    auto it = m.find(c.address);
    if (it != m.end())
        return it->second;
    return c.coil ? InitialCoil(c.address) : InitialRegister(c.address);
}

void World::at(int64_t ns, std::function<void()> act)
{
    // A time already past is raised to now, so the clock never has to run back. seq_ keeps events
    // of the same instant in the order they were scheduled.
    events_.push(Event{ std::max(ns, gNowNs), seq_++, std::move(act) });
}

// Each turn jumps straight to the nearest of the deadline, the next event and, with fd >= 0, the
// next byte. With fd -1 neither input nor a lost device ends the wait.
bool World::advance(int64_t untilNs, int fd)
{
    for (;;) {
        if (stopNow) {
            // The stop is used up here, so one stop interrupts one wait.
            stopNow = false;
            return true;
        }
        if (fd >= 0 && (dead_ || (!input_.empty() && input_.begin()->first <= gNowNs)))
            return false;
        int64_t next = untilNs;
        if (!events_.empty())
            next = std::min(next, events_.top().at);
        if (fd >= 0 && !input_.empty())
            next = std::min(next, input_.begin()->first);
        bool ran = next > gNowNs;
        if (ran)
            gNowNs = next;
        while (!events_.empty() && events_.top().at <= gNowNs) {
            // Copied and popped before it runs, because act() may push onto events_. An event it
            // adds for this same instant still runs in this loop.
            Event e = events_.top();
            events_.pop();
            e.act();
            ran = true;
        }
        if (ran && onTick)
            onTick();
        // A stop set by an event or by onTick at the deadline itself takes one more turn, so that
        // it is reported as true and not lost in a timeout.
        if (gNowNs >= untilNs && !stopNow)
            return false;
    }
}

int World::open(std::string *message)
{
    if (gNowNs < absentUntilNs_) {
        errno = ENOENT;
        *message = "sim: no such device";
        return -1;
    }
    // Numbers are not used twice, so a descriptor from before a reopen no longer equals fd_ and is
    // turned away by poll(), read() and write().
    fd_ = nextFd_++;
    dead_ = false;
    // Requests and replies still scheduled carry the old number and find it changed when they fall
    // due.
    ++connection_;
    input_.clear();
    ++opens_;
    lossPending_ = false;
    return fd_;
}

void World::close(int fd)
{
    if (fd == fd_) {
        fd_ = -1;
        dead_ = false;
        input_.clear();
    }
}

void World::lose(const Op &o)
{
    if (fd_ < 0 || dead_)
        return;  // nothing open to lose
    ++losses_;
    dead_ = true;
    deadHow_ = o.loss;
    // Cuts off what is still scheduled: a request not yet heard whole will not be heard, and a
    // reply not yet begun will not be sent.
    ++connection_;
    // A hang-up hands over what had come before it; a reset or a vanished
    // device takes it along.
    if (o.loss != LossKind::HangUp)
        input_.clear();
    else
        input_.erase(input_.upper_bound(gNowNs), input_.end());
    lossPending_ = true;
    backAtNs_ = gNowNs + int64_t(o.goneMs) * 1000000;
    // Only a vanished device makes open() fail for a while: with goneMs 500 it gives ENOENT for
    // the next 500 ms. After the other losses the test in open() is already false at this instant,
    // so a reopen succeeds at once.
    absentUntilNs_ = o.loss == LossKind::Vanish ? backAtNs_ : gNowNs;
    log += "  [loss " + std::to_string(static_cast<int>(o.loss)) + "]\n";
}

int World::poll(int fd, int64_t timeoutNs, short *revents)
{
    *revents = 0;
    if (fd != fd_) {
        *revents = POLLNVAL;
        return 1;
    }
    // A negative timeout counts as zero here, unlike in the system's poll(), where it waits
    // without end.
    if (advance(gNowNs + std::max<int64_t>(0, timeoutNs), fd)) {
        errno = EINTR;
        return -1;
    }
    if (dead_) {
        *revents = POLLHUP;
        // After a hang-up POLLIN stands beside POLLHUP while earlier bytes remain, so the engine
        // can read them before it meets the end of the stream.
        if (deadHow_ != LossKind::HangUp)
            *revents |= POLLERR;
        else if (!input_.empty() && input_.begin()->first <= gNowNs)
            *revents |= POLLIN;
        return 1;
    }
    if (!input_.empty() && input_.begin()->first <= gNowNs) {
        *revents = POLLIN;
        return 1;
    }
    return 0;
}

ssize_t World::read(int fd, char *buf, size_t size)
{
    if (fd != fd_) {
        errno = EBADF;
        return -1;
    }
    // A hang-up passes this test on purpose: its remaining bytes are handed out below, and then 0
    // marks the end.
    if (dead_ && deadHow_ != LossKind::HangUp) {
        errno = deadHow_ == LossKind::Reset && !s_.wire ? ECONNRESET : EIO;
        return -1;
    }
    size_t n = 0;
    // Bytes dated later than now stay in input_, so a read in the middle of a frame returns only
    // the part that has arrived.
    while (n < size && !input_.empty() && input_.begin()->first <= gNowNs) {
        buf[n++] = input_.begin()->second;
        input_.erase(input_.begin());
    }
    if (n > 0)
        return static_cast<ssize_t>(n);
    if (dead_)
        return 0;  // hung up: the end of the stream
    // The line is alive but has nothing yet; returning 0 instead would look like a hang-up.
    errno = EAGAIN;
    return -1;
}

void World::sleep(int64_t ns)
{
    // Bytes arriving meanwhile do not cut the sleep short, but a stop does.
    advance(gNowNs + std::max<int64_t>(0, ns), -1);
}

void World::flushInput(int fd)
{
    // Takes only what has arrived by now; bytes of the same frame still on their way come in
    // later.
    if (fd == fd_)
        input_.erase(input_.begin(), input_.upper_bound(gNowNs));
}

void World::drainOutput(int)
{
    // write() returns at once, so this is where the time the last frame takes to leave is spent.
    if (wireFreeNs_ > gNowNs)
        advance(wireFreeNs_, -1);
}

// Bytes on their way to the engine, one character apart on a wire, and
// held back gapNs at pauseAt.
void World::deliver(int64_t ns, const QByteArray &bytes, int64_t pauseNs, int pauseAt)
{
    if (fd_ < 0 || dead_)
        return;
    int64_t t = ns;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i == pauseAt)
            t += pauseNs;
        // The time is added before the byte is placed, since a character counts as arrived when it
        // is complete. With character time c, three bytes sent at 0 and a pause P at index 1
        // arrive at c, 2c + P and 3c + P. With c zero they share one key, and the multimap keeps
        // their order.
        t += charNs_;
        input_.emplace(t, bytes[i]);
        arrivals_.push_back(t);
    }
    lastArrivalNs_ = t;
}

// Asked by faulted() when a reply is to be late too.
bool World::lateRequest(int exchange) const
{
    for (const Fault &f : s_.faults)
        if (f.exchange == exchange && f.where == Where::Request && f.kind == FaultKind::Late)
            return true;
    return false;
}

QByteArray World::faulted(const QByteArray &in, Where where, int exchange, int64_t *pauseNs, int *pauseAt,
                          int64_t *lateNs, int64_t *duplicateGapNs)
{
    QByteArray b = in;
    *pauseNs = 0;
    *pauseAt = -1;
    *lateNs = 0;
    *duplicateGapNs = -1;
    // Faults apply in schedule order, each to the bytes as the earlier ones left them. The empty
    // check guards the modulo below, as Lose can remove the last byte.
    for (const Fault &f : s_.faults) {
        if (f.exchange != exchange || f.where != where || b.isEmpty())
            continue;
        // Wraps the index into the frame: index 10 in a frame of 8 bytes hits byte 2.
        const int i = f.index % b.size();
        switch (f.kind) {
        // A zero value is taken as 1, as XOR with zero would leave the byte unchanged.
        case FaultKind::Flip: b[i] = static_cast<char>(B(b, i) ^ (f.value ? f.value : 1)); break;
        case FaultKind::Lose: b.remove(i, 1); break;
        case FaultKind::Add: b.insert(i, static_cast<char>(f.value)); break;
        case FaultKind::Double: b.insert(i, b[i]); break;
        case FaultKind::Pause:
            *pauseAt = std::max(1, i);
            *pauseNs = int64_t(f.delayUs) * 1000;
            break;
        case FaultKind::Late:
            // A request heard late makes its answer late already: one
            // lateness per exchange, so no answer comes past twice the timeout.
            if (where != Where::Reply || !lateRequest(exchange))
                *lateNs = int64_t(f.delayUs) * 1000;
            break;
        // The gap stays -1 when no copy is asked for; 0 is a copy right behind the answer.
        case FaultKind::Duplicate: *duplicateGapNs = s_.wire ? int64_t(f.delayUs) * 1000 : 0; break;
        default: break;
        }
    }
    return b;
}

void World::deliverFaulted(int64_t ns, const QByteArray &bytes, Where where, int exchange)
{
    int64_t pauseNs, lateNs, gapNs;
    int pauseAt;
    const QByteArray b = faulted(bytes, where, exchange, &pauseNs, &pauseAt, &lateNs, &gapNs);
    // The copy below relies on this call having set lastArrivalNs_. deliver() adds a character
    // time before the first byte, so taking charNs_ off puts that byte exactly gapNs after the
    // last one. The copy has the same garbled bytes but not the pause.
    deliver(ns + lateNs, b, pauseNs, pauseAt);
    if (gapNs >= 0 && where == Where::Reply)
        deliver(lastArrivalNs_ + gapNs - charNs_, b, 0, -1);
}

ssize_t World::write(int fd, const char *data, size_t size)
{
    if (fd != fd_) {
        errno = EBADF;
        return -1;
    }
    if (dead_) {
        errno = deadHow_ == LossKind::HangUp ? EPIPE : deadHow_ == LossKind::Reset && !s_.wire ? ECONNRESET : EIO;
        return -1;
    }
    const QByteArray frame(data, static_cast<int>(size));
    genuine_.insert(frame);
    // This count is the exchange number by which faults and ops find their frame; the first frame
    // is 0.
    const int e = static_cast<int>(frames_++);
    // A frame written while the last is still leaving queues behind it. With character time c, 8
    // bytes written on an idle line leave by now + 8c, and a second frame starts there.
    const int64_t start = std::max(gNowNs, wireFreeNs_);
    const int64_t end = start + frame.size() * charNs_;
    wireFreeNs_ = end;
    lastFrameStartNs_ = start;
    if (s_.lineEchoes)
        deliverFaulted(start, frame, Where::Echo, e);
    int64_t pauseNs, lateNs, gapNs;
    int pauseAt;
    const QByteArray heard = faulted(frame, Where::Request, e, &pauseNs, &pauseAt, &lateNs, &gapNs);
    const int conn = connection_;
    // Shorter pauses do not split the request. In a split of 8 bytes at index 3, hear() drops the
    // first piece as too short, and the other 5 bytes count only if their CRC happens to fit. The
    // size is checked because a later fault may have shortened the frame after pauseAt was set.
    if (pauseAt > 0 && pauseAt < heard.size() && pauseNs > 3 * charNs_) {
        // The controller frames by silence: a pause cuts the request in two.
        const QByteArray first = heard.left(pauseAt), second = heard.mid(pauseAt);
        const int64_t firstEnd = start + lateNs + first.size() * charNs_;
        at(firstEnd + silenceNs_, [this, first, frame, e, conn] {
            if (conn == connection_)
                hear(first, frame, e);
        });
        const int64_t secondEnd = firstEnd + pauseNs + second.size() * charNs_;
        at(secondEnd + silenceNs_, [this, second, frame, e, conn] {
            if (conn == connection_)
                hear(second, frame, e);
        });
    } else {
        const int64_t heardEnd = start + lateNs + heard.size() * charNs_;
        at(heardEnd + silenceNs_, [this, heard, frame, e, conn] {
            if (conn == connection_)
                hear(heard, frame, e);
        });
    }
    for (const Fault &f : s_.faults) {
        if (f.exchange != e)
            continue;
        if (f.kind == FaultKind::Noise) {
            const QByteArray one(1, static_cast<char>(f.value));
            at(end + int64_t(f.delayUs) * 1000, [this, one, conn] { if (conn == connection_) deliver(gNowNs, one, 0, -1); });
        } else if (f.kind == FaultKind::Foreign) {
            // Another station's answer to a read of one register.
            QByteArray other;
            // The next number is used when the fault names the controller's own station, so the
            // frame does not pass for its answer.
            other.append(static_cast<char>(f.value == s_.station ? f.value + 1 : f.value));
            other.append(static_cast<char>(lnmodbus::kReadHoldingRegisters));
            other.append(static_cast<char>(2));
            other.append(static_cast<char>(f.index));
            other.append(static_cast<char>(f.delayUs & 0xFF));
            other = lnserial::WithCrc(other);
            genuine_.insert(other);
            at(end + int64_t(f.delayUs) * 1000, [this, other, conn] { if (conn == connection_) deliver(gNowNs, other, 0, -1); });
        }
    }
    for (const Op &o : s_.ops) {
        if (o.exchange != e)
            continue;
        // Not tied to the connection: an op still falls due after a loss or a reopen.
        at(end + int64_t(o.delayUs) * 1000, [this, o] {
            if (o.kind == OpKind::Loss)
                lose(o);
            else if (onOp)
                onOp(o);
        });
    }
    return static_cast<ssize_t>(size);
}

// The controller heard a frame (the line was silent after it).
void World::hear(const QByteArray &frame, const QByteArray &sent, int exchange)
{
    // Four bytes are the least a frame can have: station, function and two of CRC. Anything else
    // is met with silence, and the engine sees only a timeout.
    if (frame.size() < 4 || !lnserial::CrcGood(frame.constData(), static_cast<size_t>(frame.size())))
        return;
    if (frame != sent)
        ++forgedHeard_;
    const int station = B(frame, 0);
    if (station != s_.station && station != lnmodbus::kBroadcastStation)
        return;
    const int function = B(frame, 1);
    const bool probe = function == lnmodbus::kReadHoldingRegisters && frame.size() == 8 && W(frame, 2) == 0
        && W(frame, 4) == 1;
    // Leaves before heard_ is counted, so unanswered probes do not shift the request numbers that
    // the misdeeds refer to.
    if (probe && !s_.probeAnswered)
        return;
    const int index = heard_++;
    Answer how = Answer::Normal;
    int code = 0;
    // Two counts meet here: exchange numbers the frames the engine sent, index the requests the
    // controller took. They drift apart when a request is lost or garbled.
    if (exchange < s_.faultExchanges) {
        for (const Misdeed &m : s_.misdeeds) {
            if (m.request == index) {
                how = m.answer;
                code = m.code;
            }
        }
    }
    // A dropped request is not carried out either, so a write leaves no trace in applied_.
    if (how == Answer::Drop)
        return;
    int64_t delay = int64_t(s_.turnaroundUs) * 1000;
    // With turnaroundUs 2000 and jitterUs 500 the delay is 2000 to 2499 microseconds. The
    // generator is seeded from the schedule, so a run repeats.
    if (s_.jitterUs > 0)
        delay += static_cast<int64_t>(rng_() % static_cast<uint64_t>(s_.jitterUs)) * 1000;
    const int conn = connection_;
    at(gNowNs + delay, [this, frame, exchange, how, code, station, conn] {
        QByteArray reply;
        if (how == Answer::Refuse) {
            reply.append(static_cast<char>(station));
            reply.append(static_cast<char>(B(frame, 1) | lnmodbus::kExceptionBit));
            reply.append(static_cast<char>(code));
            reply = lnserial::WithCrc(reply);
        } else {
            // Memory is read or changed now, not when the request was heard. This comes before the
            // check below, so a broadcast write, or one whose connection has since gone, still
            // takes effect without a reply.
            reply = answer(frame, gNowNs);
        }
        if (station == lnmodbus::kBroadcastStation || reply.isEmpty() || conn != connection_)
            return;
        // Recorded before the tail is added, so genuine() knows the answer by its own bytes alone.
        genuine_.insert(reply);
        if (s_.tail)
            reply.append('\0');
        deliverFaulted(gNowNs - charNs_, reply, Where::Reply, exchange);
    });
}

// The controller's answer, made now: reads take the memory as it is, writes
// are carried out.
QByteArray World::answer(const QByteArray &f, int64_t ns)
{
    // The live register changes with every request answered here, whatever its function: 3 at
    // first, then 7922.
    if (s_.liveRegister >= 0)
        regs_[0x0200 + s_.liveRegister] = (liveValue_++ * 7919 + 3) & 0xFFFF;
    const int function = B(f, 1);
    QByteArray r;
    r.append(f[0]);
    r.append(static_cast<char>(function));
    const auto refuse = [&](int code) {
        r[1] = static_cast<char>(function | lnmodbus::kExceptionBit);
        r.resize(2);
        r.append(static_cast<char>(code));
    };
    // Six bytes and the CRC are the shortest request handled; the empty result means no reply.
    if (f.size() < 8) {
        return QByteArray();
    } else if ((function == lnmodbus::kReadCoils || function == lnmodbus::kReadDiscreteInputs) && f.size() == 8) {
        const int first = W(f, 2), count = W(f, 4);
        if (count < 1 || count > lnmodbus::kMaxReadBits) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            QByteArray bits((count + 7) / 8, '\0');
            for (int i = 0; i < count; ++i) {
                const Cell c{ true, (first + i) & 0xFFFF };
                const int v = value(c);
                // Stamped as the answer is made; the reply itself may still be lost or garbled on
                // the line.
                replied_[c].push_back(Stamp{ ns, v });
                // Coils fill each byte from the lowest bit: of 10 coils, number 9 is bit 1 of the
                // second byte, and the unused bits stay zero.
                if (v)
                    bits[i / 8] = static_cast<char>(B(bits, i / 8) | (1 << (i % 8)));
            }
            r.append(static_cast<char>(bits.size()));
            r.append(bits);
        }
    } else if ((function == lnmodbus::kReadHoldingRegisters || function == lnmodbus::kReadInputRegisters)
               && f.size() == 8) {
        const int first = W(f, 2), count = W(f, 4);
        if (count < 1 || count > lnmodbus::kMaxReadRegisters) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            r.append(static_cast<char>(2 * count));
            for (int i = 0; i < count; ++i) {
                const Cell c{ false, (first + i) & 0xFFFF };
                const int v = value(c);
                replied_[c].push_back(Stamp{ ns, v });
                r.append(static_cast<char>(v >> 8));
                r.append(static_cast<char>(v & 0xFF));
            }
        }
    } else if (function == lnmodbus::kWriteSingleCoil && f.size() == 8) {
        const int v = W(f, 4);
        if (v != lnmodbus::kCoilOn && v != lnmodbus::kCoilOff) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            coils_[W(f, 2)] = v == lnmodbus::kCoilOn;
            applied_[Cell{ true, W(f, 2) }].push_back(Stamp{ ns, v == lnmodbus::kCoilOn });
            // A write is confirmed by the first six bytes of its request, with a fresh CRC added
            // at the end.
            r = f.left(6);
        }
    } else if (function == lnmodbus::kWriteSingleRegister && f.size() == 8) {
        regs_[W(f, 2)] = W(f, 4);
        applied_[Cell{ false, W(f, 2) }].push_back(Stamp{ ns, W(f, 4) });
        r = f.left(6);
    } else if ((function == lnmodbus::kWriteMultipleCoils || function == lnmodbus::kWriteMultipleRegisters)
               && f.size() >= 9 && f.size() == 9 + B(f, 6)) {
        const int first = W(f, 2), count = W(f, 4);
        const bool coils = function == lnmodbus::kWriteMultipleCoils;
        // The byte count must agree with the quantity: 10 coils need 2 bytes, 3 registers need 6.
        // Nothing is stored before this holds, so a refused write changes no cell.
        if (B(f, 6) != (coils ? (count + 7) / 8 : 2 * count) || count < 1) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            for (int i = 0; i < count; ++i) {
                const int a = (first + i) & 0xFFFF;
                const int v = coils ? (B(f, 7 + i / 8) >> (i % 8)) & 1 : W(f, 7 + 2 * i);
                (coils ? coils_ : regs_)[a] = v;
                applied_[Cell{ coils, a }].push_back(Stamp{ ns, v });
            }
            r = f.left(6);
        }
    } else {
        // Known functions whose length fits no branch above end here too.
        refuse(lnmodbus::kIllegalFunction);
    }
    return lnserial::WithCrc(r);
}

bool World::bytesCameAfterLastFrame(int64_t withinNs) const
{
    // The window opens when the last frame begins to leave, not when it has left, so an echo of
    // that frame counts as well.
    for (int64_t t : arrivals_)
        if (t > lastFrameStartNs_ && t <= lastFrameStartNs_ + withinNs)
            return true;
    return false;
}

int SimPort::open(const lnpoll::LineSettings &, lnpoll::OpenError *error, std::string *message)
{
    const int fd = w_->open(message);
    // An absent device is the only way World::open() fails, so one error covers it. The line
    // settings are not used.
    if (fd < 0)
        *error = lnpoll::OpenError::NoDevice;
    return fd;
}

bool SimPort::wire() const
{
    return w_->wire();
}

int SimPort::poll(int fd, short events, int64_t timeoutNs, short *revents)
{
    // Output is ready at once and no time passes, even if input was asked for in the same call.
    if (events & POLLOUT) {
        *revents = POLLOUT;
        return 1;
    }
    return w_->poll(fd, timeoutNs, revents);
}

} // namespace sim
