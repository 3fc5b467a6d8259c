#include "serial_transport.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace lnsim {

namespace {

bool HungUp(short revents)
{
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN);
}

} // namespace

SerialTransport::~SerialTransport()
{
    for (int fd : { fd_, slaveFd_ }) {
        if (fd >= 0)
            close(fd);
    }
}

bool SerialTransport::openPty(bool holdSlave, std::string *error)
{
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    // Raw from the start, so nothing the host sends before it sets up the
    // line is echoed back or held for a line end.
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, O_NONBLOCK);
    device_ = false;
    fd_ = master;
    if (holdSlave)
        slaveFd_ = slave;
    else
        close(slave);
    path_ = name;
    return true;
}

bool SerialTransport::openDevice(const std::string &path, const lnserial::LineFormat &format, std::string *error)
{
    if (!lnserial::BaudSupported(format.baud)) {
        *error = "unsupported baud rate " + std::to_string(format.baud);
        return false;
    }
    format_ = format;
    path_ = path;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (!configure(fd, error)) {
        close(fd);
        return false;
    }
    device_ = true;
    fd_ = fd;
    return true;
}

bool SerialTransport::configure(int fd, std::string *error) const
{
    std::string why;
    if (!lnserial::ApplyRaw(fd, format_, &why)) {
        *error = path_ + ": " + why;
        return false;
    }
    return true;
}

SerialTransport::Read SerialTransport::read(int waitMs, std::vector<uint8_t> *bytes)
{
    pollfd p = { fd_, POLLIN, 0 };
    if (poll(&p, 1, waitMs) <= 0)
        return Read::Nothing;
    if (HungUp(p.revents))
        return Read::Gone;
    uint8_t buf[512];
    bool got = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            bytes->insert(bytes->end(), buf, buf + n);
            got = true;
            continue;
        }
        // End of file (a terminal hung up) or an error other than "nothing
        // yet" (EIO: the far end of a pseudo-terminal closed) is a lost line.
        // A terminal set raw with no minimum also reads 0 when nothing
        // waits: only a hang-up tells the two apart.
        const bool endOfFile = n == 0 && (p.revents & POLLHUP);
        if (endOfFile || (n < 0 && errno != EAGAIN && errno != EINTR))
            return got ? Read::Bytes : Read::Gone;
        return got ? Read::Bytes : Read::Nothing;
    }
}

bool SerialTransport::write(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (done < bytes.size() && std::chrono::steady_clock::now() < giveUp) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p = { fd_, POLLOUT, 0 };
            poll(&p, 1, 10);
        }
    }
    return done == bytes.size();
}

void SerialTransport::lose()
{
    if (device_ && fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool SerialTransport::takeBack()
{
    if (device_ && fd_ < 0) {
        const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        std::string ignored;
        if (fd >= 0 && !configure(fd, &ignored))
            close(fd);
        else if (fd >= 0)
            fd_ = fd;
    }
    if (fd_ < 0)
        return false;
    // A hung-up line reports so at once.
    pollfd p = { fd_, POLLIN, 0 };
    if (poll(&p, 1, 0) >= 0 && !HungUp(p.revents))
        return true;
    if (device_) {
        close(fd_);
        fd_ = -1;
    }
    return false;
}

} // namespace lnsim
