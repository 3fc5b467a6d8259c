// RTU over TCP, as serial device servers carry it: the same frames and CRC
// on a stream, framed by length as on the line. Connecting is bounded by the
// connect timeout; Nagle is off, so a request leaves whole and at once.
#include "port.h"

#include "rtu_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lnpoll {

namespace {

const char kScheme[] = "tcp://";

bool SplitAddress(const std::string &device, std::string *host, std::string *port)
{
    const std::string rest = device.substr(sizeof kScheme - 1);
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    *host = rest.substr(0, colon);
    *port = rest.substr(colon + 1);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    char *end = nullptr;
    const long n = strtol(port->c_str(), &end, 10);
    return !port->empty() && *end == '\0' && n >= 1 && n <= 65535;
}

// Waits for a non-blocking connect to end; 0 when it succeeded, else errno.
// A signal ends the wait (EINTR): it comes to stop ln-poll, and waiting the
// whole timeout again after it would hold the stop up.
int AwaitConnect(int fd, int timeoutMs)
{
    pollfd p = { fd, POLLOUT, 0 };
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR)
        return EINTR;
    if (r == 0)
        return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

class TcpPort : public Port
{
public:
    int open(const LineSettings &s, OpenError *error, std::string *message) override
    {
        std::string host, port;
        if (!SplitAddress(s.device, &host, &port)) {
            *error = OpenError::BadSettings;
            *message = "bad TCP device '" + s.device + "' (tcp://HOST:PORT, the port 1..65535)";
            return -1;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int lookup = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (lookup != 0) {
            *error = OpenError::NoDevice;
            *message = s.device + ": unknown host '" + host + "' (" + gai_strerror(lookup) + ")";
            return -1;
        }
        int fd = -1, why = 0;
        for (addrinfo *a = found; a && fd < 0; a = a->ai_next)
            fd = connectTo(a, s.connectTimeoutMs, &why);
        freeaddrinfo(found);
        if (fd < 0) {
            *error = why == ECONNREFUSED ? OpenError::NoDevice : OpenError::Other;
            *message = s.device + ": cannot connect (" + (why == ETIMEDOUT ? "no answer within the connect timeout"
                                                                             : std::string(strerror(why))) + ")";
        }
        return fd;
    }
    void close(int fd) override { ::close(fd); }
    ssize_t write(int fd, const char *data, size_t size) override { return ::send(fd, data, size, MSG_NOSIGNAL); }
    bool wire() const override { return false; }

private:
    static int connectTo(const addrinfo *a, int timeoutMs, int *why)
    {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            *why = errno;
            return -1;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            return fd;
        *why = errno == EINPROGRESS ? AwaitConnect(fd, timeoutMs) : errno;
        if (*why == 0)
            return fd;
        ::close(fd);
        return -1;
    }
};

} // namespace

bool IsTcpDevice(const std::string &device)
{
    return device.compare(0, sizeof kScheme - 1, kScheme) == 0;
}

std::unique_ptr<Port> MakeTcpPort()
{
    return std::unique_ptr<Port>(new TcpPort);
}

} // namespace lnpoll
