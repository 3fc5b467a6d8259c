#include "serial_line.h"

#include "line_format.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace lnpoll {

namespace {

long NowUs()
{
    using namespace std::chrono;
    return static_cast<long>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// ppoll, not poll: the silent interval is 1.75 ms, and whole milliseconds
// would stretch every wait to 2.
void SleepUs(long us)
{
    const timespec t = { us / 1000000, (us % 1000000) * 1000 };
    nanosleep(&t, nullptr);
}

bool Readable(int fd, long us)
{
    if (us < 0)
        us = 0;
    pollfd p = { fd, POLLIN, 0 };
    const timespec t = { us / 1000000, (us % 1000000) * 1000 };
    return ppoll(&p, 1, &t, nullptr) > 0 && (p.revents & POLLIN);
}

// At open only: whatever an earlier program left is dropped uncounted.
int DrainInput(int fd)
{
    int dropped = 0;
    if (ioctl(fd, FIONREAD, &dropped) != 0 || dropped < 0)
        dropped = 0;
    tcflush(fd, TCIFLUSH);
    char junk[256];
    ssize_t n;
    while ((n = read(fd, junk, sizeof junk)) > 0)
        dropped += static_cast<int>(n);
    return dropped;
}

} // namespace

bool BaudSupported(int baud)
{
    return lnserial::BaudSupported(baud);
}

lnserial::LineFormat FormatOf(const SerialSettings &s)
{
    lnserial::LineFormat f;
    f.baud = s.baud;
    f.dataBits = s.dataBits;
    f.parity = s.parity;
    f.stopBits = s.stopBits;
    return f;
}

RtuTiming RtuTiming::Of(const SerialSettings &s)
{
    RtuTiming t;
    const lnserial::LineFormat f = FormatOf(s);
    t.charUs = lnserial::CharacterNs(f) / 1000.0;
    const double silent = lnserial::FrameSilenceNs(f) / 1000.0;
    const double gap = lnserial::InterCharacterNs(f) / 1000.0;
    t.silentUs = silent < s.minGapUs ? s.minGapUs : silent;
    t.gapUs = gap < s.minGapUs ? s.minGapUs : gap;
    return t;
}

SerialLine::~SerialLine()
{
    close();
}

OpenError SerialLine::open(const SerialSettings &s, std::string *message)
{
    close();
    if (!lnserial::FormatProblem(FormatOf(s)).empty()) {
        *message = "unsupported line settings";
        return OpenError::BadSettings;
    }
    const int fd = ::open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            *message = s.device + ": no such device";
            return OpenError::NoDevice;
        }
        if (e == EACCES || e == EPERM) {
            *message = s.device + ": permission denied (is the user in the dialout group?)";
            return OpenError::NoPermission;
        }
        if (e == EBUSY) {
            *message = s.device + ": device is busy (in use by another program)";
            return OpenError::Busy;
        }
        *message = s.device + ": " + strerror(e);
        return OpenError::Other;
    }
    // Another poller on the same line would interleave its frames with ours.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        *message = s.device + ": device is busy (locked by another program)";
        return OpenError::Busy;
    }
    if (!isatty(fd)) {
        ::close(fd);
        *message = s.device + ": not a serial device";
        return OpenError::NotSerial;
    }
    ioctl(fd, TIOCEXCL);
    std::string why;
    if (!lnserial::ApplyRaw(fd, FormatOf(s), &why)) {
        ::close(fd);
        *message = s.device + ": " + why;
        return OpenError::BadSettings;
    }
    fd_ = fd;
    timing_ = RtuTiming::Of(s);
    DrainInput(fd_);
    lastBusyUs_ = sentUs_ = NowUs();
    return OpenError::None;
}

void SerialLine::close()
{
    if (fd_ >= 0) {
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);  // releases the lock too
        fd_ = -1;
    }
}

// Bytes that arrive during the silence are read away, counted, and start it
// again; a clean line costs a sleep and one read.
int SerialLine::quiet(long maxWaitUs)
{
    if (fd_ < 0)
        return 0;
    const long deadline = NowUs() + maxWaitUs;
    int dropped = 0;
    for (;;) {
        const long now = NowUs();
        const long wait = lastBusyUs_ + static_cast<long>(timing_.silentUs) - now;
        // A plain sleep, then one read finds out whether anything came
        // meanwhile: cheaper in the kernel than a poll on the tty.
        if (wait > 0)
            SleepUs(wait);
        const int n = drain();
        if (n == 0)
            return dropped;  // nothing waiting (or a line gone away)
        dropped += n;
        lastBusyUs_ = NowUs();
        if (lastBusyUs_ >= deadline)
            return dropped;
    }
}

int SerialLine::drain()
{
    char junk[512];
    int dropped = 0;
    for (;;) {
        const ssize_t n = read(fd_, junk, sizeof junk);
        if (n <= 0)
            return dropped;
        dropped += static_cast<int>(n);
        if (static_cast<size_t>(n) < sizeof junk)
            return dropped;  // emptied; what comes later is the next poll's
    }
}

bool SerialLine::send(const QByteArray &frame)
{
    if (fd_ < 0)
        return false;
    int done = 0;
    const long deadline = NowUs() + 1000000;
    while (done < frame.size()) {
        const ssize_t n = write(fd_, frame.constData() + done, static_cast<size_t>(frame.size() - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (NowUs() >= deadline)
            return false;
        pollfd p = { fd_, POLLOUT, 0 };
        poll(&p, 1, 10);
    }
    // The line was idle (nothing is sent before the reply is in), so the
    // frame is gone one character time per byte from now. Counting that
    // instead of waiting for it (tcdrain) spares the kernel round trip.
    sentUs_ = NowUs() + static_cast<long>(frame.size() * timing_.charUs);
    lastBusyUs_ = sentUs_;
    return true;
}

void SerialLine::receive(int expected, long timeoutUs, QByteArray *reply)
{
    if (reply->capacity() < 256)
        reply->reserve(256);  // reserved capacity survives the resize to 0
    reply->resize(0);
    if (fd_ < 0)
        return;
    const long now = NowUs();
    const long from = sentUs_ > now ? sentUs_ : now;
    if (!Readable(fd_, from + timeoutUs - now))
        return;
    char buf[512];
    for (;;) {
        // Never read past the reply: what follows it is stale and is
        // discarded, and counted, before the next request.
        size_t want = sizeof buf;
        if (expected > 0 && static_cast<size_t>(expected - reply->size()) < want)
            want = static_cast<size_t>(expected - reply->size());
        const ssize_t n = read(fd_, buf, want);
        if (n > 0) {
            reply->append(buf, static_cast<int>(n));
            lastBusyUs_ = NowUs();
            if ((expected > 0 && reply->size() >= expected) || reply->size() > 4096)
                return;
            if (static_cast<size_t>(n) == want)
                continue;  // there may be more waiting already
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
        }
        // All that had come is read: the reply goes on only if more comes
        // within the gap.
        if (!Readable(fd_, static_cast<long>(timing_.gapUs)))
            return;
    }
}

QByteArray SerialLine::receive(int expected, long timeoutUs)
{
    QByteArray reply;
    receive(expected, timeoutUs, &reply);
    return reply;
}

void SerialLine::turnaround(long us)
{
    const long wait = sentUs_ + us - NowUs();
    if (wait > 0) {
        const timespec t = { wait / 1000000, (wait % 1000000) * 1000 };
        nanosleep(&t, nullptr);
    }
}

} // namespace lnpoll
