// A serial device: opened without becoming the controlling terminal, locked
// against a second poller, set raw with the line's format.
#include "port.h"

#include "rtu_line.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace lnpoll {

namespace {

// Gives up on an open descriptor, which also releases its lock. Callers build the text before the
// call, so the close cannot change the errno they quote.
int Refuse(int fd, OpenError code, const std::string &text, OpenError *error, std::string *message)
{
    ::close(fd);
    *error = code;
    *message = text;
    return -1;
}

bool SetRs485(int fd, const LineSettings &s)
{
    serial_rs485 r;
    // Zeroes the reserved fields too. The driver then switches RTS itself, high while sending.
    memset(&r, 0, sizeof r);
    r.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    r.delay_rts_before_send = static_cast<__u32>(s.rs485BeforeMs);
    r.delay_rts_after_send = static_cast<__u32>(s.rs485AfterMs);
    return ioctl(fd, TIOCSRS485, &r) == 0;
}

class SerialPort : public Port
{
public:
    int open(const LineSettings &s, OpenError *error, std::string *message) override
    {
        // O_NONBLOCK keeps the open from waiting for a carrier. O_CLOEXEC keeps the descriptor,
        // and the lock with it, out of programs started from here.
        const int fd = ::open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return Failed(s.device, error, message);
        // Another poller on the same line would interleave its frames with ours.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return Refuse(fd, OpenError::Busy, s.device + ": device is busy (locked by another program)", error, message);
        if (!isatty(fd))
            return Refuse(fd, OpenError::NotSerial, s.device + ": not a serial device", error, message);
        // The lock stops only programs that ask for it; this makes later opens fail with EBUSY,
        // except for privileged ones. Both come before ApplyRaw, so a line in use elsewhere keeps
        // its settings.
        ioctl(fd, TIOCEXCL);
        std::string why;
        if (!lnserial::ApplyRaw(fd, FormatOf(s), &why))
            return Refuse(fd, OpenError::BadSettings, s.device + ": " + why, error, message);
        if (s.rs485 && !SetRs485(fd, s)) {
            return Refuse(fd, OpenError::Unsupported,
                          s.device + ": this port cannot do RS-485 direction control (" + strerror(errno) + ")",
                          error, message);
        }
        // Only whether the call works matters: a pseudo-terminal has no modem lines and is refused
        // here, not at the first request.
        int modem = 0;
        if (s.rts && ioctl(fd, TIOCMGET, &modem) != 0)
            return Refuse(fd, OpenError::Unsupported,
                          s.device + ": this port has no RTS line to drive (" + strerror(errno) + ")", error, message);
        return fd;
    }
    void close(int fd) override
    {
        // The exclusive mark belongs to the terminal, not to this descriptor, so it is taken off
        // while the descriptor is still open.
        ioctl(fd, TIOCNXCL);
        ::close(fd);  // releases the lock too
    }
    ssize_t write(int fd, const char *data, size_t size) override { return ::write(fd, data, size); }
    bool wire() const override { return true; }

private:
    static int Failed(const std::string &device, OpenError *error, std::string *message)
    {
        // Saved first: building the message may change errno.
        const int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            *error = OpenError::NoDevice;
            *message = device + ": no such device";
        } else if (e == EACCES || e == EPERM) {
            *error = OpenError::NoPermission;
            *message = device + ": permission denied (is the user in the dialout group?)";
        } else if (e == EBUSY) {
            *error = OpenError::Busy;
            *message = device + ": device is busy (in use by another program)";
        } else {
            *error = OpenError::Other;
            *message = device + ": " + strerror(e);
        }
        return -1;
    }
};

timespec Span(int64_t ns)
{
    // A deadline already past gives a negative span, which ppoll and nanosleep reject; as zero it
    // means no wait. 1500000000 ns becomes 1 s and 500000000 ns.
    if (ns < 0)
        ns = 0;
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

} // namespace

// The system's calls, for serial devices and TCP alike.
int Port::poll(int fd, short events, int64_t timeoutNs, short *revents)
{
    pollfd p = { fd, events, 0 };
    const timespec t = Span(timeoutNs);
    // Nanoseconds matter here: an 11-bit character at 19200 baud lasts about 0.57 ms, less than
    // the one millisecond step of poll. 0 means the time ran out, -1 an error, a signal's EINTR
    // included.
    const int r = ppoll(&p, 1, &t, nullptr);
    *revents = p.revents;
    return r;
}

ssize_t Port::read(int fd, char *buf, size_t size)
{
    return ::read(fd, buf, size);
}

void Port::sleep(int64_t ns)
{
    const timespec t = Span(ns);
    nanosleep(&t, nullptr);
}

void Port::flushInput(int fd)
{
    // Drops what has arrived but was not read; output still waiting to go out is kept.
    tcflush(fd, TCIFLUSH);
}

void Port::drainOutput(int fd)
{
    tcdrain(fd);
}

bool Port::setRts(int fd, bool on)
{
    int bit = TIOCM_RTS;
    // Sets or clears the RTS bit alone, so DTR and the other modem lines stay as they are.
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

std::unique_ptr<Port> MakeSerialPort()
{
    return std::unique_ptr<Port>(new SerialPort);
}

std::unique_ptr<Port> PortFor(const std::string &device)
{
    return IsTcpDevice(device) ? MakeTcpPort() : MakeSerialPort();
}

} // namespace lnpoll
