#include "output_sink.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lnpoll {

namespace {

// Large enough for a pass's longest JSON line; stdio hands over whole lines.
const size_t kLineBuffer = 1 << 16;

struct Sink
{
    int fd = -1;          // a description of its own, non-blocking; or the stream's
    bool socket = false;  // then sent with MSG_DONTWAIT instead
    std::string held;     // the rest of a line a full pipe cut
    std::atomic<long> dropped{ 0 };
    char buffer[kLineBuffer];
};

Sink gOut, gErr;

// -1 with EAGAIN when nothing fitted.
ssize_t WriteSome(Sink *s, const char *data, size_t size)
{
    for (;;) {
        const ssize_t n = s->socket ? send(s->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(s->fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The held rest first; true once nothing is held.
bool WriteHeld(Sink *s)
{
    while (!s->held.empty()) {
        const ssize_t n = WriteSome(s, s->held.data(), s->held.size());
        if (n <= 0)
            return false;
        s->held.erase(0, static_cast<size_t>(n));
    }
    return true;
}

ssize_t OnWrite(void *cookie, const char *data, size_t size)
{
    Sink *s = static_cast<Sink *>(cookie);
    size_t at = 0;
    while (at < size) {
        const char *end = static_cast<const char *>(memchr(data + at, '\n', size - at));
        const size_t length = end ? static_cast<size_t>(end - (data + at)) + 1 : size - at;
        const char *line = data + at;
        at += length;
        if (!WriteHeld(s)) {
            ++s->dropped;
            continue;
        }
        const ssize_t n = WriteSome(s, line, length);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;  // the reader left: as a plain write would say
        if (n <= 0)
            ++s->dropped;
        else if (static_cast<size_t>(n) < length)
            s->held.assign(line + n, length - static_cast<size_t>(n));
    }
    return static_cast<ssize_t>(size);
}

int OnClose(void *cookie)
{
    Sink *s = static_cast<Sink *>(cookie);
    WriteHeld(s);
    return 0;
}

// A stream to wrap: a pipe, a socket or a terminal. The sink writes through
// a description of its own where it can, so that its O_NONBLOCK is not the
// shell's (a terminal, a pipe the shell shares).
FILE *Wrap(FILE *stream, int fd, Sink *s)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return stream;
    const bool tty = isatty(fd) != 0;
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !tty)
        return stream;
    if (S_ISSOCK(st.st_mode)) {
        s->fd = fd;
        s->socket = true;
    } else {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        s->fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (s->fd < 0)
            return stream;
    }
    cookie_io_functions_t io = {};
    io.write = OnWrite;
    io.close = OnClose;
    FILE *sink = fopencookie(s, "w", io);
    if (!sink)
        return stream;
    setvbuf(sink, s->buffer, _IOLBF, sizeof s->buffer);
    fflush(stream);
    return sink;
}

}  // namespace

void MakeOutputNonBlocking()
{
    stdout = Wrap(stdout, STDOUT_FILENO, &gOut);
    stderr = Wrap(stderr, STDERR_FILENO, &gErr);
}

long DroppedOutputLines()
{
    return gOut.dropped;
}

long DroppedErrorLines()
{
    return gErr.dropped;
}

std::string DroppedLinesSummary()
{
    const long out = DroppedOutputLines(), err = DroppedErrorLines();
    if (out == 0 && err == 0)
        return std::string();
    std::string text = std::to_string(out + err) + (out + err == 1 ? " line" : " lines") + " of output dropped (";
    if (out > 0)
        text += std::to_string(out) + " of standard output";
    if (err > 0)
        text += std::string(out > 0 ? ", " : "") + std::to_string(err) + " of standard error";
    return text + "): its reader did not take them, and the poll went on without waiting";
}

}  // namespace lnpoll
