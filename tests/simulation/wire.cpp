/*
 * Carries bytes between the engine and the controller in virtual time, spoiling them as the
 * schedule says. A written frame is logged, echoed if the line does so, and handed to onHeard by a
 * clock event; answer() sends the reply back through the same fault code. Bytes for the engine
 * wait in input_, keyed by arrival time, until read() takes those that are due. Waits go through
 * advance(), which runs the clock's events. From the logged requests and answers limitOf() judges
 * whether the engine took a frame that belonged to another exchange.
 */
#include "wire.h"

#include "line_format.h"
#include "modbus_frame.h"
#include "modbus_rtu.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>

namespace sim {

namespace {

// Goes through unsigned char so that a byte of 0x80 or more gives 128 to 255, not a negative
// number.
int B(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

}  // namespace

Wire::Wire(const Schedule &s, Clock *clock) : s_(s), clock_(*clock)
{
    lnserial::LineFormat f;
    // Over TCP both times are zero: the bytes of an unpaused frame arrive together, with no
    // silence to wait for.
    charNs_ = s.wire ? lnserial::CharacterNs(f) : 0;
    silenceNs_ = s.wire ? lnserial::FrameSilenceNs(f) : 0;
}

bool Wire::quiet() const
{
    // The 60 virtual seconds are a second way out, for a run in which the engine sends too few
    // frames to reach faultExchanges.
    return frames_ >= s_.faultExchanges || clock_.now() >= clock_.startNs() + int64_t(60) * 1000000000;
}

// Moves the clock step by step up to untilNs; true means stopNow cut the wait short. With a
// descriptor it also returns once input is due or the connection is dead, while -1 sits the time
// out. stopNow is cleared here, so one stop interrupts one wait.
bool Wire::advance(int64_t untilNs, int fd)
{
    for (;;) {
        if (stopNow) {
            stopNow = false;
            return true;
        }
        if (fd >= 0 && (dead_ || (!input_.empty() && input_.begin()->first <= clock_.now())))
            return false;
        // Stepping to the nearest event, not straight to the deadline, lets input that an event
        // delivers end the wait at its own arrival time.
        int64_t next = std::min(untilNs, clock_.nextEventNs());
        if (fd >= 0 && !input_.empty())
            next = std::min(next, input_.begin()->first);
        bool ran = clock_.moveTo(next);
        ran = clock_.runDue() || ran;
        if (ran && clock_.onTick)
            clock_.onTick();
        // A stop asked by a callback right at the deadline goes round once more, so it is reported
        // as a stop and not as a timeout.
        if (clock_.now() >= untilNs && !stopNow)
            return false;
    }
}

int Wire::open(std::string *message)
{
    if (clock_.now() < absentUntilNs_) {
        errno = ENOENT;
        *message = "sim: no such device";
        return -1;
    }
    // A new number for each open makes calls on an old descriptor fail the comparison with fd_.
    fd_ = nextFd_++;
    dead_ = false;
    ++connection_;
    input_.clear();
    ++opens_;
    lossPending_ = false;
    return fd_;
}

void Wire::close(int fd)
{
    if (fd == fd_) {
        fd_ = -1;
        dead_ = false;
        input_.clear();
    }
}

void Wire::lose(const Op &o)
{
    if (fd_ < 0 || dead_)
        return;  // nothing open to lose
    ++losses_;
    dead_ = true;
    deadHow_ = o.loss;
    // Requests and noise still scheduled carry the old number and are dropped when their event
    // runs.
    ++connection_;
    // A hang-up hands over what had come before it; a reset or a vanished
    // device takes it along.
    if (o.loss != LossKind::HangUp)
        input_.clear();
    else
        input_.erase(input_.upper_bound(clock_.now()), input_.end());
    lossPending_ = true;
    backAtNs_ = clock_.now() + int64_t(o.goneMs) * 1000000;
    // A vanished device refuses open() for goneMs; after a reset or a hang-up the next open works
    // at once.
    absentUntilNs_ = o.loss == LossKind::Vanish ? backAtNs_ : clock_.now();
}

int Wire::poll(int fd, int64_t timeoutNs, short *revents)
{
    *revents = 0;
    if (fd != fd_) {
        *revents = POLLNVAL;
        return 1;
    }
    // The pause runs without a descriptor, so arriving bytes pile up instead of ending it. With a
    // pause of 300 ms and a timeout of 200 ms, the call comes back after 300 ms with what is there
    // by then.
    if (pauseNs_ > 0) {
        const int64_t until = clock_.now() + pauseNs_;
        pausedNs_ += pauseNs_;
        pauseNs_ = 0;
        if (advance(until, -1)) {
            errno = EINTR;
            return -1;
        }
        timeoutNs = 0;  // the wait was over long ago: see what is there
    }
    // A negative timeout counts as zero here, not as a wait without end.
    if (advance(clock_.now() + std::max<int64_t>(0, timeoutNs), fd)) {
        errno = EINTR;
        return -1;
    }
    if (dead_) {
        *revents = POLLHUP;
        if (deadHow_ != LossKind::HangUp)
            *revents |= POLLERR;
        else if (!input_.empty() && input_.begin()->first <= clock_.now())
            *revents |= POLLIN;
        return 1;
    }
    if (!input_.empty() && input_.begin()->first <= clock_.now()) {
        *revents = POLLIN;
        return 1;
    }
    return 0;
}

ssize_t Wire::read(int fd, char *buf, size_t size)
{
    if (fd != fd_) {
        errno = EBADF;
        return -1;
    }
    if (dead_ && deadHow_ != LossKind::HangUp) {
        errno = deadHow_ == LossKind::Reset && !s_.wire ? ECONNRESET : EIO;
        return -1;
    }
    size_t n = 0;
    while (n < size && !input_.empty() && input_.begin()->first <= clock_.now()) {
        buf[n++] = input_.begin()->second;
        input_.erase(input_.begin());
    }
    if (n > 0)
        return static_cast<ssize_t>(n);
    if (dead_)
        return 0;  // hung up: the end of the stream
    // Nothing due yet must differ from the 0 above, which a reader takes as the end of the stream.
    errno = EAGAIN;
    return -1;
}

void Wire::sleep(int64_t ns)
{
    // A pending pause is added and used up: a sleep of 5 ms with a pause of 300 ms takes 305 ms.
    const int64_t pause = pauseNs_;
    pausedNs_ += pause;
    pauseNs_ = 0;
    advance(clock_.now() + std::max<int64_t>(0, ns) + pause, -1);
}

// Drops what has arrived by now; bytes still on their way stay queued and turn up later.
void Wire::flushInput(int fd)
{
    if (fd == fd_)
        input_.erase(input_.begin(), input_.upper_bound(clock_.now()));
}

void Wire::drainOutput(int)
{
    if (wireFreeNs_ > clock_.now())
        advance(wireFreeNs_, -1);
}

// Bytes on their way to the engine, one character apart on a wire, and
// held back gapNs at pauseAt.
void Wire::deliver(int64_t ns, const QByteArray &bytes, int64_t pauseNs, int pauseAt, int answers)
{
    if (fd_ < 0 || dead_)
        return;
    // The log entry starts as its own original; deliverFaulted() points a copy's entry at the
    // answer it repeats.
    if (answers >= 0)
        answers_.push_back(AnswerSent{ answers, bytes, {}, false, answers_.size() });
    int64_t t = ns;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i == pauseAt)
            t += pauseNs;
        t += charNs_;
        // Over TCP the bytes of a frame share one arrival time, so their order rests on input_
        // keeping equal keys as inserted.
        input_.emplace(t, bytes[i]);
        arrivals_.push_back(t);
        if (answers >= 0)
            answers_.back().arrival.push_back(t);
    }
    lastArrivalNs_ = t;
}

// Searches the logged answers, newest first, for the bytes taken. A match in the exchange's own
// answer settles it as None; otherwise PastGuard outranks UnseenCopy.
Wire::Limit Wire::limitOf(const QByteArray &taken, int exchange, int64_t waitNs) const
{
    Limit limit = Limit::None;
    // Answers come within seconds: a few exchanges back is far enough.
    for (auto a = answers_.rbegin(); a != answers_.rend() && a->exchange >= exchange - 16; ++a) {
        for (int p = a->bytes.indexOf(taken); p >= 0; p = a->bytes.indexOf(taken, p + 1)) {
            if (a->arrival[static_cast<size_t>(p + taken.size() - 1)] > clock_.now())
                continue;  // not all here yet
            if (a->exchange == exchange)
                return Limit::None;  // its own answer, whatever else came alike
            if (requests_[static_cast<size_t>(a->exchange)] == requests_[static_cast<size_t>(exchange)])
                continue;  // the same request's: the same values, or later ones
            // When the frame taken began to come in the answer itself, not
            // in a copy of it: a copy of an answer begun in time follows
            // an answer the line can know it owes.
            const AnswerSent &o = answers_[a->original];
            // With a request ending at 10 ms and a wait of 400 ms, an answer begun at 415 ms is
            // past the guard, one begun at 405 ms is not.
            if (o.arrival[static_cast<size_t>(p)] > requestEndNs_[static_cast<size_t>(a->exchange)] + waitNs)
                limit = Limit::PastGuard;
            else if (a->unseenCopy && limit == Limit::None)
                limit = Limit::UnseenCopy;
        }
    }
    return limit;
}

bool Wire::lateRequest(int exchange) const
{
    for (const Fault &f : s_.faults)
        if (f.exchange == exchange && f.where == Where::Request && f.kind == FaultKind::Late)
            return true;
    return false;
}

// Byte faults change the returned copy, in schedule order; timing faults go out through the
// pointers for the caller to apply. A duplicate gap of -1 means no copy, as 0 is a real gap.
QByteArray Wire::faulted(const QByteArray &in, Where where, int exchange, int64_t *pauseNs, int *pauseAt,
                         int64_t *lateNs, int64_t *duplicateGapNs)
{
    QByteArray b = in;
    *pauseNs = 0;
    *pauseAt = -1;
    *lateNs = 0;
    *duplicateGapNs = -1;
    for (const Fault &f : s_.faults) {
        if (f.exchange != exchange || f.where != where || b.isEmpty())
            continue;
        // The size is that left by earlier faults: index 9 in a frame of 8 bytes falls on byte 1.
        const int i = f.index % b.size();
        switch (f.kind) {
        case FaultKind::Flip: b[i] = static_cast<char>(B(b, i) ^ (f.value ? f.value : 1)); break;
        case FaultKind::Lose: b.remove(i, 1); break;
        case FaultKind::Add: b.insert(i, static_cast<char>(f.value)); break;
        case FaultKind::Double: b.insert(i, b[i]); break;
        // At least 1, as a pause ahead of the first byte would only be lateness.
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
        case FaultKind::Duplicate: *duplicateGapNs = s_.wire ? int64_t(f.delayUs) * 1000 : 0; break;
        default: break;
        }
    }
    return b;
}

void Wire::deliverFaulted(int64_t ns, const QByteArray &bytes, Where where, int exchange, int frameSize)
{
    int64_t pauseNs, lateNs, gapNs;
    int pauseAt;
    const QByteArray b = faulted(bytes, where, exchange, &pauseNs, &pauseAt, &lateNs, &gapNs);
    const int answers = where == Where::Reply ? exchange : -1;
    // deliver() logs nothing on a closed or dead connection, so the count tells whether the answer
    // and its copy really went out.
    const size_t sent = answers_.size();
    deliver(ns + lateNs, b, pauseNs, pauseAt, answers);
    if (gapNs >= 0 && where == Where::Reply) {
        // The answer came whole and unbroken, and its copy only after the
        // line had been silent: nothing on the line tells the copy from the
        // next request's answer.
        const bool whole = answers_.size() == sent + 1 && frameSize > 0 && b.size() >= frameSize
                        && b.left(frameSize) == bytes.left(frameSize) && (pauseAt < 0 || pauseAt >= frameSize);
        // frameSize leaves the tail byte out: of 9 bytes sent for a frame of 8, the eighth marks
        // the end.
        const int64_t frameEndNs = whole ? answers_.back().arrival[static_cast<size_t>(frameSize - 1)] : 0;
        // deliver() adds one character before the first byte; taking it off here puts the copy's
        // first byte gapNs after the answer's last.
        deliver(lastArrivalNs_ + gapNs - charNs_, b, 0, -1, answers);
        if (answers_.size() == sent + 2)
            answers_.back().original = sent;
        if (whole && answers_.size() == sent + 2 && !answers_.back().arrival.empty()
            && answers_.back().arrival.front() > frameEndNs + silenceNs_)
            answers_.back().unseenCopy = true;
    }
}

ssize_t Wire::write(int fd, const char *data, size_t size)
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
    const int e = static_cast<int>(frames_++);
    // A frame written while the wire is busy queues: written at 3 ms with the wire free at 5 ms,
    // it starts at 5 ms.
    const int64_t start = std::max(clock_.now(), wireFreeNs_);
    const int64_t end = start + frame.size() * charNs_;
    // limitOf() indexes both logs by exchange number, so they must grow together, once for each
    // frame counted.
    requestEndNs_.push_back(end);
    requests_.push_back(frame);
    wireFreeNs_ = end;
    lastFrameStartNs_ = start;
    if (s_.lineEchoes)
        deliverFaulted(start, frame, Where::Echo, e);
    int64_t pauseNs, lateNs, gapNs;
    int pauseAt;
    const QByteArray garbled = faulted(frame, Where::Request, e, &pauseNs, &pauseAt, &lateNs, &gapNs);
    const int conn = connection_;
    // A pause of three characters or less leaves the request whole and adds no time.
    if (pauseAt > 0 && pauseAt < garbled.size() && pauseNs > 3 * charNs_) {
        // The controller frames by silence: a pause cuts the request in two.
        const QByteArray first = garbled.left(pauseAt), second = garbled.mid(pauseAt);
        const int64_t firstEnd = start + lateNs + first.size() * charNs_;
        clock_.at(firstEnd + silenceNs_, [this, first, frame, e, conn] { heard(first, frame, e, conn); });
        const int64_t secondEnd = firstEnd + pauseNs + second.size() * charNs_;
        clock_.at(secondEnd + silenceNs_, [this, second, frame, e, conn] { heard(second, frame, e, conn); });
    } else {
        const int64_t heardEnd = start + lateNs + garbled.size() * charNs_;
        clock_.at(heardEnd + silenceNs_, [this, garbled, frame, e, conn] { heard(garbled, frame, e, conn); });
    }
    for (const Fault &f : s_.faults) {
        if (f.exchange != e)
            continue;
        if (f.kind == FaultKind::Noise) {
            const QByteArray one(1, static_cast<char>(f.value));
            clock_.at(end + int64_t(f.delayUs) * 1000, [this, one, conn] {
                if (conn == connection_)
                    deliver(clock_.now(), one, 0, -1);
            });
        } else if (f.kind == FaultKind::Foreign) {
            // Another station's answer to a read of one register.
            QByteArray other;
            // The frame must not bear the polled station's number, or it could pass for a real
            // answer.
            other.append(static_cast<char>(f.value == s_.station ? f.value + 1 : f.value));
            other.append(static_cast<char>(lnmodbus::kReadHoldingRegisters));
            other.append(static_cast<char>(2));
            other.append(static_cast<char>(f.index));
            other.append(static_cast<char>(f.delayUs & 0xFF));
            other = lnserial::WithCrc(other);
            genuine_.insert(other);
            clock_.at(end + int64_t(f.delayUs) * 1000, [this, other, conn] {
                if (conn == connection_)
                    deliver(clock_.now(), other, 0, -1);
            });
        }
    }
    if (onSent)
        onSent(e, end);
    return static_cast<ssize_t>(size);
}

// Counts echo and noise as well as answers, and bytes flushed since, as arrivals_ keeps them.
bool Wire::bytesCameAfterLastFrame(int64_t withinNs) const
{
    for (int64_t t : arrivals_)
        if (t > lastFrameStartNs_ && t <= lastFrameStartNs_ + withinNs)
            return true;
    return false;
}

// What the controller hears of a frame, unless the connection it came on is gone.
void Wire::heard(const QByteArray &frame, const QByteArray &sent, int exchange, int conn)
{
    if (conn == connection_ && onHeard)
        onHeard(frame, sent, exchange);
}

void Wire::answer(const QByteArray &frame, bool tail, int exchange)
{
    genuine_.insert(frame);
    QByteArray bytes = frame;
    if (tail)
        bytes.append('\0');
    // Offsets the character deliver() adds, so an answer that is not late has its first byte
    // arrive now.
    deliverFaulted(clock_.now() - charNs_, bytes, Where::Reply, exchange, frame.size());
}

}  // namespace sim
