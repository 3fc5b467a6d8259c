#include "rtu_line.h"

#include "modbus_rtu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>

namespace lnpoll {

namespace {

const int64_t kNsPerUs = 1000;
const int64_t kNsPerSecond = 1000000000;
const int64_t kWriteLimitNs = kNsPerSecond;  // a line that takes no bytes for this long is stuck
const int kLargestFrame = 4096;  // more than any reply: the line is babbling
// The longest a wait sleeps before looking whether it was asked to stop.
const int64_t kStopCheckNs = 100 * 1000000;

bool MeansDeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE
        || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

// At open only: whatever an earlier program left is dropped uncounted. A
// peer that never stops sending gets no more than this; the rest is stale
// bytes to the first request, whose wait has a deadline.
const int kMostDrainedBytes = 64 * 1024;

void DrainInput(Port *port, int fd)
{
    port->flushInput(fd);
    char junk[256];
    ssize_t n = 0;
    for (int total = 0; total < kMostDrainedBytes && (n = port->read(fd, junk, sizeof junk)) > 0;)
        total += static_cast<int>(n);
}

// A stream has no characters on a wire: only the pause inside a reply counts.
RtuTiming StreamTiming(const LineSettings &s)
{
    RtuTiming t;
    t.byteTimeoutNs = s.byteTimeoutUs * kNsPerUs;
    return t;
}

// A whole, well-formed answer to the read request: its station and
// function (or the exception to it), its length, its CRC.
bool AnswersRead(const QByteArray &request, const QByteArray &b)
{
    if (request.size() < 2 || b.size() < 5 || b[0] != request[0])
        return false;
    const int length = ReplyLengthFromHeader(b.constData(), b.size());
    const int function = static_cast<unsigned char>(b[1]);
    return (function & lnmodbus::kFunctionMask) == static_cast<unsigned char>(request[1]) && length == b.size()
        && lnserial::CrcGood(b.constData(), static_cast<size_t>(b.size()));
}

} // namespace

lnserial::LineFormat FormatOf(const LineSettings &s)
{
    return s.format;
}

RtuTiming RtuTiming::Of(const LineSettings &s)
{
    RtuTiming t;
    const lnserial::LineFormat f = FormatOf(s);
    t.charNs = lnserial::CharacterNs(f);
    t.silenceNs = lnserial::FrameSilenceNs(f);
    t.byteTimeoutNs = std::max(s.byteTimeoutUs * kNsPerUs, lnserial::InterCharacterNs(f));
    return t;
}

RtuLine::~RtuLine()
{
    close();
}

OpenError RtuLine::open(const LineSettings &s, std::string *message)
{
    close();
    settings_ = s;
    port_ = portMaker_ ? portMaker_() : PortFor(s.device);
    if (port_->wire() && !lnserial::FormatProblem(FormatOf(s)).empty()) {
        *message = "unsupported line settings";
        return OpenError::BadSettings;
    }
    if (!port_->wire() && (s.rs485 || s.rts)) {
        *message = s.device + ": RS-485 direction control and RTS belong to a serial port, not to TCP";
        return OpenError::Unsupported;
    }
    OpenError error = OpenError::None;
    const int fd = port_->open(s, &error, message);
    if (fd < 0)
        return error;
    fd_ = fd;
    timing_ = port_->wire() ? RtuTiming::Of(s) : StreamTiming(s);
    lost_ = false;
    lossReason_.clear();
    owed_ = resync_ = lateInEcho_ = false;
    owedHead_.clear();
    if (s.rts)
        setRts(false);
    DrainInput(port_.get(), fd_);
    lastBusyNs_ = sentNs_ = now();
    return OpenError::None;
}

void RtuLine::close()
{
    if (fd_ >= 0) {
        port_->close(fd_);
        fd_ = -1;
    }
}

void RtuLine::markLost(const char *what, int error)
{
    lost_ = true;
    lossReason_ = std::string(what) + (error ? std::string(": ") + strerror(error) : std::string());
    close();
}

RtuLine::Wait RtuLine::waitReadable(int64_t untilNs)
{
    for (;;) {
        if (fd_ < 0)
            return Wait::Lost;
        if (halted())
            return Wait::Timeout;
        // Nanoseconds, not whole milliseconds: the silent interval is
        // 1.75 ms, and milliseconds would stretch every wait to 2.
        const int64_t left = untilNs - now();
        short revents = 0;
        const int r = port_->poll(fd_, POLLIN, std::min(left, kStopCheckNs), &revents);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (revents & (POLLHUP | POLLERR | POLLNVAL))) {
            // Bytes still waiting come first: a stream's last reply
            // before the far end closed.
            if (r > 0 && (revents & POLLIN))
                return Wait::Data;
            markLost("hang-up", r < 0 ? errno : 0);
            return Wait::Lost;
        }
        if (r == 0 && left > kStopCheckNs)
            continue;
        return r == 0 ? Wait::Timeout : Wait::Data;
    }
}

int RtuLine::readSome(char *buf, int size)
{
    const ssize_t n = port_->read(fd_, buf, static_cast<size_t>(size));
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && MeansDeviceGone(errno))
        markLost("read", errno);
    else if (n == 0)
        markLost("hang-up", 0);  // readable, yet nothing to read: the other end is gone
    return 0;
}

bool RtuLine::setRts(bool on)
{
    return port_->setRts(fd_, on);
}

bool RtuLine::writeAll(const QByteArray &frame)
{
    int done = 0;
    const int64_t deadline = now() + kWriteLimitNs;
    while (done < frame.size() && fd_ >= 0) {
        const ssize_t n = port_->write(fd_, frame.constData() + done, static_cast<size_t>(frame.size() - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && MeansDeviceGone(errno)) {
            markLost("write", errno);
            return false;
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || now() >= deadline || halted())
            return false;
        short revents = 0;
        port_->poll(fd_, POLLOUT, 10 * 1000000, &revents);
    }
    return done == frame.size();
}

bool RtuLine::send(const QByteArray &frame)
{
    if (fd_ < 0)
        return false;
    if (settings_.rts)
        setRts(true);
    const int64_t startNs = now();
    if (!writeAll(frame))
        return false;
    if (tap_)
        tap_->sent(frame, startNs);
    if (settings_.rts) {
        // The adapter's driver must not turn the line round before the
        // last stop bit has left.
        port_->drainOutput(fd_);
        setRts(false);
        sentNs_ = now();
    } else {
        // The line was idle (nothing is sent before the reply is in), so the
        // frame is gone one character time per byte from now. Counting that
        // instead of waiting for it (tcdrain) spares the kernel round trip.
        sentNs_ = now() + frame.size() * timing_.charNs;
    }
    lastBusyNs_ = sentNs_;
    // A copy that came back garbled, or the rest of an answer cut short
    // ahead of it: another transmission was on the line while the frame
    // went out (or is still to come); what follows may be its answer, not
    // this frame's.
    if (echo_ && !takeEcho(frame)) {
        ++echoMismatches_;
        lateInEcho_ = true;
    }
    return fd_ >= 0;
}

// The adapter hands back the frame as it left; those bytes are no reply (for
// a write they would read as its acknowledgement).
bool RtuLine::takeEcho(const QByteArray &frame)
{
    QByteArray copy;
    char buf[512];
    int64_t last = sentNs_;
    int64_t firstNs = 0;  // of the bytes in copy, for a capture
    // The rest of an answer cut short may come ahead of the copy.
    QByteArray lead = owedHead_;
    bool leading = !lead.isEmpty();
    bool same = false;
    while (fd_ >= 0) {
        if (copy.size() >= frame.size()) {
            same = copy == frame;
            if (same)
                break;
            // A whole frame ahead of the copy: an answer nobody asked for.
            const int length = ReplyLengthFromHeader(copy.constData(), copy.size());
            if (length <= 0 || length > copy.size() || !lnserial::CrcGood(copy.constData(), static_cast<size_t>(length)))
                break;
            if (tap_) {
                tap_->received(copy.constData(), length, firstNs);
                tap_->listened();
            }
            copy.remove(0, length);
            firstNs = last;
            ++stray_;
            continue;
        }
        if (waitReadable(std::max(last, now()) + timing_.byteTimeoutNs) != Wait::Data)
            break;
        const int n = readSome(buf, std::min(static_cast<int>(sizeof buf), frame.size() - copy.size()));
        if (n > 0 && restCame(&lead, &leading, buf, n)) {
            lateInEcho_ = true;
            owedHead_.clear();
            leading = false;
        }
        if (n > 0) {
            if (copy.isEmpty())
                firstNs = now();
            copy.append(buf, n);
            last = lastBusyNs_ = now();
        }
    }
    if (tap_ && !copy.isEmpty())
        tap_->echoed(copy, firstNs);
    return same;
}

void RtuLine::receive(const QByteArray &request, int expected, int64_t timeoutUs, QByteArray *reply,
                         ReplyOutcome *outcome)
{
    if (reply->capacity() < 256)
        reply->reserve(256);  // reserved capacity survives the resize to 0
    reply->resize(0);
    ReplyOutcome local;
    ReplyOutcome &o = outcome ? *outcome : local;
    o = ReplyOutcome();
    if (fd_ < 0)
        return;
    framer_.reset(request, expected);
    // An answer cut short before: should its rest come now, it is a late
    // answer, and what follows may be a copy of it; this exchange takes
    // nothing then.
    QByteArray lead = request.size() >= 2 ? owedHead_ : QByteArray();
    bool leading = !lead.isEmpty();
    // Come with the echo already: what follows may be a copy of it.
    bool lateCame = lateInEcho_;
    lateInEcho_ = false;
    QByteArray heard;  // what came, for the head of a reply cut short
    const int64_t firstByteBy = std::max(sentNs_, now()) + timeoutUs * kNsPerUs;
    // A reply that has begun may take its own wire time past the timeout.
    const int64_t finishBy = firstByteBy + (expected > 0 ? expected : kLargestFrame) * timing_.charNs + timing_.byteTimeoutNs;
    int64_t lastByte = 0;
    char buf[512];
    while (fd_ >= 0 && !halted() && !lateCame) {
        int64_t until = firstByteBy;
        // A stream loses no bytes but may hold some back (Nagle and delayed
        // acknowledgements on the way: 40 ms and more), so a begun reply
        // there ends at its length or its deadline, not at a pause.
        if (framer_.started())
            until = wire() ? std::min(lastByte + timing_.byteTimeoutNs, finishBy) : finishBy;
        else if (framer_.pending() > 0)
            until = wire() ? std::min(lastByte + timing_.byteTimeoutNs, firstByteBy) : firstByteBy;
        const Wait w = waitReadable(until);
        if (w == Wait::Lost)
            break;
        if (w == Wait::Timeout) {
            if (framer_.started() || now() >= firstByteBy)
                break;
            framer_.silence();  // what came starts no reply: look past it
            continue;
        }
        int want = static_cast<int>(sizeof buf);
        // A raw read takes no more than asked for either: what follows stays
        // on the line for the next call.
        if ((framer_.started() || request.isEmpty()) && expected > 0)
            want = std::max(1, std::min(want, expected - framer_.replySize()));
        const int n = readSome(buf, want);
        if (n == 0 && now() >= (framer_.started() ? finishBy : firstByteBy))
            break;
        if (n == 0)
            continue;
        lastBusyNs_ = lastByte = now();
        if (tap_)
            tap_->received(buf, n, lastByte);
        if (heard.size() < kLargestFrame)
            heard.append(buf, n);
        if (restCame(&lead, &leading, buf, n)) {
            lateCame = true;
            owedHead_.clear();
            break;
        }
        framer_.feed(buf, n);
        // On a line that may echo, a single write's own copy is
        // byte-identical to its acknowledgement: taken as the answer, a
        // write the controller never heard would be reported done. So the
        // first such frame is set aside and the answer awaited within the
        // timeout; a second one is the answer. A copy alone counts as no
        // reply, though on a line that does not echo it was the answer: the
        // write is sent again (single writes set a value, so a second
        // carrying-out changes nothing) or given up, whose outcome is
        // unknown anyway; never reported done without the controller's word.
        if (echoUnknown_ && o.copies == 0 && framer_.complete() && !request.isEmpty()
            && framer_.replySize() == request.size() && framer_.reply() == request) {
            ++o.copies;
            framer_.dropReply();
        }
        if (framer_.complete() || framer_.replySize() + framer_.pending() > kLargestFrame)
            break;
        // However the bytes keep coming (a babbling or flooding peer), the
        // exchange ends at its deadline.
        if (lastByte >= (framer_.started() ? finishBy : firstByteBy))
            break;
    }
    const QByteArray got = lateCame ? QByteArray() : framer_.reply();
    reply->append(got);
    o.complete = !lateCame && framer_.complete();
    o.foreign = framer_.foreignFrames();
    // What waited for more when the time was up started no reply either.
    o.dropped = framer_.droppedBytes() + (framer_.started() ? 0 : framer_.pending());
    if (lateCame)
        o.dropped += framer_.replySize() + framer_.trailing();
    o.foreignCause = framer_.foreignCause();
    if (tap_)
        tap_->listened();
    if (!lateCame)
        carried_ += framer_.trailing();
    // A reply cut short may have the rest on its way, or come again whole;
    // one whose CRC fails may be noise and another frame run together,
    // with the real answer still to come.
    const bool garbled =
        o.complete && request.size() >= 2 && !lnserial::CrcGood(got.constData(), static_cast<size_t>(got.size()));
    owed_ = (!o.complete || garbled) && expected != 0;
    resync_ = lateCame;
    if (request.size() >= 2)
        owedHeader_ = request.left(2);
    // An exchange that ended early (a late answer in its window, a garbled
    // reply) still owes an answer that may take its whole timeout.
    owedSinceNs_ = std::max(now(), firstByteBy);
    // Its head, from the first byte that begins it (the station, then the
    // function), replaces an older one.
    for (int i = 0; owed_ && !lateCame && request.size() >= 2 && i < heard.size(); ++i) {
        if (leadsOwed(heard.mid(i, 2))) {
            owedHead_ = heard.mid(i);
            break;
        }
    }
}

QByteArray RtuLine::receive(int expected, int64_t timeoutUs)
{
    QByteArray reply;
    receive(QByteArray(), expected, timeoutUs, &reply);
    return reply;
}

void RtuLine::turnaround(int64_t us)
{
    const int64_t until = sentNs_ + us * kNsPerUs;
    for (int64_t left = until - now(); left > 0 && !halted(); left = until - now())
        port_->sleep(std::min(left, kStopCheckNs));
}

void RtuLine::pause(int64_t ns)
{
    if (port_)
        port_->sleep(ns);
    else
        lnserial::SleepNs(ns);
}

EchoFinding RtuLine::findEcho(const QByteArray &readRequest, int64_t timeoutUs, QByteArray *back)
{
    const bool was = echo_;
    echo_ = false;
    // The guard runs from the end of an answer's timeout, so the wait may
    // take the timeout and the guard both.
    quiet(2 * timeoutUs, timeoutUs);
    const bool sent = send(readRequest);
    // The copy and the answer both, when they come without a pause.
    const int answerMax = lnmodbus::kReadReplyOverhead + 2 * lnmodbus::kMaxReadRegisters;
    QByteArray local;
    QByteArray &got = back ? *back : local;
    got = sent ? receive(readRequest.size() + answerMax, timeoutUs) : QByteArray();
    echo_ = was;
    EchoFinding finding = EchoFinding::Unknown;
    QByteArray answer;
    if (!sent) {
        finding = EchoFinding::Unknown;
    } else if (got.isEmpty()) {
        // An echoing line hands back our own bytes whatever the station does.
        finding = EchoFinding::Silent;
    } else if (got.startsWith(readRequest)) {
        finding = EchoFinding::Echoes;
        answer = got.mid(readRequest.size());
    } else if (got.size() >= lnmodbus::kExceptionFrameBytes) {
        // The answer first, with nothing ahead of it where a copy would be;
        // what follows it (a trailing byte, the answer again) is stale to
        // the next request.
        const int length = ReplyLengthFromHeader(got.constData(), got.size());
        if (length > 0 && length <= got.size() && AnswersRead(readRequest, got.left(length))) {
            finding = EchoFinding::NoEcho;
            answer = got.left(length);
            carried_ += got.size() - length;
        }
    }
    // Unless the answer is in, it may still be on its way; the listening
    // may have ended early (at the pause after a copy), but the answer had
    // its whole timeout.
    owed_ = !AnswersRead(readRequest, answer);
    owedHeader_ = readRequest.left(2);
    owedSinceNs_ = std::max(now(), sentNs_ + timeoutUs * kNsPerUs);
    return finding;
}

} // namespace lnpoll
