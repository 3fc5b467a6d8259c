// A line emulator between two ends a test holds itself: each end is the
// device a host or a controller would open, set raw with a format.
#ifndef LN_TEST_LINE_ENDS_FIXTURE_H
#define LN_TEST_LINE_ENDS_FIXTURE_H

#include "line_emulator.h"
#include "line_log.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;

// Roomy: a loaded machine may be slow, never early.
const int64_t kPatienceNs = 10 * int64_t(1000000000);

inline lnserial::LineFormat Format(int baud, char parity = 'E')
{
    lnserial::LineFormat f;
    f.baud = baud;
    f.parity = parity;
    return f;
}

inline Bytes Pattern(size_t n, int seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 37 + seed);
    return b;
}

// Polls until the condition holds or the patience runs out.
inline bool WaitFor(const std::function<bool()> &condition, int64_t patienceNs = kPatienceNs)
{
    return WaitUntil(condition, std::chrono::nanoseconds(patienceNs));
}

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/ln-line-test.XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "";
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        // Whatever it returns, a folder left in /tmp fails no test.
        const int status = std::system(("rm -rf '" + path_ + "'").c_str());
        (void)status;
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One end's device, opened as a program opens it.
class Port
{
public:
    Port(const std::string &path, const lnserial::LineFormat &f)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        std::string error;
        if (fd_ < 0 || !lnserial::ApplyRaw(fd_, f, &error))
            ADD_FAILURE() << path << ": cannot open " << error;
    }
    ~Port()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void send(const Bytes &b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void apply(const lnserial::LineFormat &f)
    {
        std::string error;
        ASSERT_TRUE(lnserial::ApplyRaw(fd_, f, &error)) << error;
    }

    // Reads until n bytes came or the patience ran out; calls onRead after
    // every read with all bytes so far.
    Bytes receive(size_t n, const std::function<void(const Bytes &)> &onRead = nullptr,
                  int64_t patienceNs = kPatienceNs)
    {
        Bytes got;
        const int64_t until = lnserial::MonotonicNs() + patienceNs;
        while (got.size() < n && lnserial::MonotonicNs() < until) {
            pollfd p{ fd_, POLLIN, 0 };
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buffer[4096];
            const ssize_t r = ::read(fd_, buffer, sizeof buffer);
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r <= 0)
                break;
            got.insert(got.end(), buffer, buffer + r);
            if (onRead)
                onRead(got);
        }
        return got;
    }

private:
    int fd_ = -1;
};

// A running line and both ends opened on it.
struct Bench
{
    explicit Bench(lnline::LineOptions o, bool logged = true) : format(o.format)
    {
        if (logged)
            o.logPath = dir / "line.log";
        logPath = o.logPath;
        line.reset(new lnline::LineEmulator(o));
        std::string error;
        started = line->start(dir / "master", dir / "slave", &error);
        EXPECT_TRUE(started) << error;
        if (!started)
            return;
        master.reset(new Port(line->masterLink(), format));
        slave.reset(new Port(line->slaveLink(), format));
    }
    // The log's clock: nanoseconds since the line started.
    int64_t now() const { return lnserial::MonotonicNs() - line->startNs(); }
    std::vector<lnline::LoggedByte> log(char direction) const
    {
        std::vector<lnline::LoggedByte> out;
        for (const lnline::LoggedByte &b : lnline::ReadLog(logPath)) {
            if (b.dir == direction)
                out.push_back(b);
        }
        return out;
    }

    TempDir dir;
    lnserial::LineFormat format;
    std::string logPath;
    std::unique_ptr<lnline::LineEmulator> line;
    std::unique_ptr<Port> master, slave;
    bool started = false;
};

inline lnline::LineOptions Options(int baud)
{
    lnline::LineOptions o;
    o.format = Format(baud);
    return o;
}

#endif
