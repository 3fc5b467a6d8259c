#include "wire_peer.h"
#include "line_format.h"
#include "modbus_frame.h"
#include "modbus_rtu.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sweep {

namespace {

int Byte(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

int Word(const QByteArray &b, int i)
{
    return (Byte(b, i) << 8) | Byte(b, i + 1);
}

// The length of the request at the head of what came, 0 while unknown.
int RequestLength(const QByteArray &b)
{
    return lnmodbus::RequestLength(reinterpret_cast<const unsigned char *>(b.constData()), b.size());
}

// The scheduler may hold this thread back. Bytes later than these are not
// sent, and nothing after them in the exchange either: a reply later than any
// guard, or an echo so late that the host has given it up and would take it
// for the reply, are faults the sweep does not plant.
const int64_t kMostLagNs = 40 * 1000000;
const int64_t kMostEchoLagNs = 3 * 1000000;  // well inside the host's byte timeout
// Longer than this in a wait of at most a few ms, and the thread was held
// back: when the request came is not known, so it is taken as lost.
const int64_t kMostOversleepNs = 2 * 1000000;
const int64_t kFarPastNs = 15 * 1000000;
const char kNoiseA = static_cast<char>(0xFF);
const char kNoiseB = static_cast<char>(0x01);  // looks like the station's own byte

QByteArray Faulted(const QByteArray &in, const Fault &f)
{
    QByteArray b = in;
    const int i = f.index;
    switch (f.kind) {
    case FaultKind::Flip:
        if (i < b.size())
            b[i] = static_cast<char>(b[i] ^ (1 << (i % 8)));
        break;
    case FaultKind::Lose:
        if (i < b.size())
            b.remove(i, 1);
        break;
    case FaultKind::Add:
        b.insert(std::min(i, b.size()), i % 2 ? kNoiseB : kNoiseA);
        break;
    case FaultKind::Double:
        if (i < b.size())
            b.insert(i, b[i]);
        break;
    default:
        break;
    }
    return b;
}

class SocketPort : public lnpoll::Port
{
public:
    explicit SocketPort(std::shared_ptr<int> fd) : fd_(std::move(fd)) {}
    // The pair's end, once: a line that is lost stays gone.
    int open(const lnpoll::LineSettings &, lnpoll::OpenError *error, std::string *message) override
    {
        const int fd = *fd_;
        *fd_ = -1;
        if (fd < 0) {
            *error = lnpoll::OpenError::NoDevice;
            *message = "the line is gone";
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    void close(int fd) override { ::close(fd); }
    ssize_t write(int fd, const char *data, size_t size) override { return ::send(fd, data, size, MSG_NOSIGNAL); }
    bool wire() const override { return true; }

private:
    std::shared_ptr<int> fd_;
};

} // namespace

std::string Fault::name() const
{
    static const char *const kinds[] = { "flip", "lose", "add", "double", "pause", "late", "duplicate" };
    static const char *const wheres[] = { "request", "echo", "reply", "reply" };
    std::string s = std::string(kinds[static_cast<int>(kind)]) + " " + wheres[static_cast<int>(where)];
    if (kind == FaultKind::Duplicate)
        return s + " after " + std::to_string(delayMs) + " ms";
    if (where != Where::Whole)
        s += " byte " + std::to_string(index);
    return s;
}

std::function<std::unique_ptr<lnpoll::Port>()> WirePorts(int fd)
{
    std::shared_ptr<int> once = std::make_shared<int>(fd);
    return [once]() { return std::unique_ptr<lnpoll::Port>(new SocketPort(once)); };
}

WirePeer::WirePeer(int fd, bool echo, PeerTiming timing) : fd_(fd), echo_(echo), timing_(timing)
{
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
}

WirePeer::~WirePeer()
{
    quit_ = true;
    thread_.join();
    ::close(fd_);
}

void WirePeer::plant(Fault f, std::function<bool(const QByteArray &)> target)
{
    std::lock_guard<std::mutex> lock(lock_);
    fault_ = f;
    target_ = std::move(target);
}

int WirePeer::reg(int address) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = regs_.find(address);
    return it == regs_.end() ? InitialRegister(address) : it->second;
}

int WirePeer::coil(int address) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = coils_.find(address);
    return it == coils_.end() ? InitialCoil(address) : it->second;
}

std::vector<Applied> WirePeer::applied() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return applied_;
}

void WirePeer::schedule(int64_t atNs, const QByteArray &bytes, bool echo)
{
    if (!bytes.isEmpty())
        out_.insert(std::make_pair(atNs, Out{ bytes, echo }));
}

void WirePeer::scheduleFaulted(int64_t atNs, const QByteArray &bytes, bool faulted, bool echo)
{
    if (!faulted) {
        schedule(atNs, bytes, echo);
        return;
    }
    if (fault_.kind == FaultKind::Pause) {
        const int i = std::min(fault_.index, bytes.size());
        schedule(atNs, bytes.left(i), echo);
        // The held-back part is late by plan, not by the scheduler.
        schedule(atNs + int64_t(timing_.pauseUs) * 1000, bytes.mid(i));
        return;
    }
    schedule(atNs, Faulted(bytes, fault_), echo);
}

void WirePeer::serve()
{
    QByteArray in;
    while (!quit_) {
        int waitMs = 2;
        const int64_t now = lnserial::MonotonicNs();
        while (!out_.empty() && out_.begin()->first <= now) {
            const Out &o = out_.begin()->second;
            const int64_t lag = now - out_.begin()->first;
            if (timing_.dropLate && lag >= (o.echo ? kMostEchoLagNs : kMostLagNs)) {
                out_.clear();
                heldBack_ = true;
                break;
            }
            // Otherwise only bytes far past any timeout are left out.
            if (!timing_.dropLate && lag >= kFarPastNs) {
                out_.erase(out_.begin());
                continue;
            }
            if (::send(fd_, o.bytes.constData(), static_cast<size_t>(o.bytes.size()), MSG_NOSIGNAL) < 0)
                return;
            out_.erase(out_.begin());
        }
        if (!out_.empty())
            waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(2, (out_.begin()->first - now) / 1000000)));
        const int64_t waitFromNs = lnserial::MonotonicNs();
        pollfd p = { fd_, POLLIN, 0 };
        if (poll(&p, 1, waitMs) <= 0)
            continue;
        const int64_t wokeNs = lnserial::MonotonicNs();
        const bool overslept
            = timing_.dropLate && wokeNs - waitFromNs > int64_t(waitMs) * 1000000 + kMostOversleepNs;
        if (overslept) {
            out_.clear();  // nothing planned may stand in for the answer not given
            heldBack_ = true;
        }
        char buf[512];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return;  // the engine closed its end
        in.append(buf, static_cast<int>(n));
        for (int length = RequestLength(in); length > 0 && in.size() >= length; length = RequestLength(in)) {
            if (!overslept)
                handle(in.left(length), wokeNs);
            in.remove(0, length);
        }
    }
}

void WirePeer::handle(const QByteArray &request, int64_t t)
{
    std::lock_guard<std::mutex> lock(lock_);
    const bool hit = !used_ && target_ && target_(request);
    if (hit)
        used_ = true;
    // What the wire carried: the controller and the echo both see it.
    QByteArray wire = request;
    bool heard = true;
    if (hit && fault_.where == Where::Request) {
        if (fault_.kind == FaultKind::Pause)
            heard = false;  // a gap inside a frame: the controller drops it
        else
            wire = Faulted(request, fault_);
    }
    if (echo_) {
        const bool requestPause = hit && fault_.where == Where::Request && fault_.kind == FaultKind::Pause;
        scheduleFaulted(t, wire, requestPause || (hit && fault_.where == Where::Echo), true);
    }
    const QByteArray reply = heard ? answer(wire) : QByteArray();
    const int64_t at = t + int64_t(timing_.replyDelayUs) * 1000;
    if (reply.isEmpty()) {
        // A broadcast has no reply; noise in its silence still can come.
        if (hit && fault_.where == Where::Reply && fault_.kind == FaultKind::Add)
            schedule(at, QByteArray(1, kNoiseA));
        return;
    }
    if (hit && fault_.where == Where::Whole && fault_.kind == FaultKind::Late) {
        schedule(t + int64_t(timing_.lateUs) * 1000, reply);
    } else if (hit && fault_.where == Where::Whole && fault_.kind == FaultKind::Duplicate) {
        schedule(at, reply);
        schedule(at + int64_t(fault_.delayMs) * 1000000 + 1, reply);
    } else if (hit && fault_.where == Where::Reply && fault_.kind == FaultKind::Add && fault_.index == 0) {
        // Noise in the silence before the reply: at once, the reply at its time.
        schedule(t, QByteArray(1, kNoiseA));
        schedule(at, reply);
    } else {
        scheduleFaulted(at, reply, hit && fault_.where == Where::Reply);
    }
}

// The controller's answer to what it heard; empty for none.
QByteArray WirePeer::answer(const QByteArray &wire)
{
    if (wire.size() < 8 || !lnserial::CrcGood(wire.constData(), static_cast<size_t>(wire.size())))
        return QByteArray();
    const int station = Byte(wire, 0);
    if (station != 1 && station != 0)
        return QByteArray();
    const int function = Byte(wire, 1);
    const int address = Word(wire, 2);
    const bool write = function == 0x05 || function == 0x06 || function == 0x10;
    if (write && ignoreWrites_)
        return QByteArray();
    QByteArray r;
    r.append(static_cast<char>(station));
    r.append(static_cast<char>(function));
    if (function == 0x03 && wire.size() == 8) {
        const int count = Word(wire, 4);
        r.append(static_cast<char>(2 * count));
        for (int i = 0; i < count; ++i) {
            auto it = regs_.find(address + i);
            const int v = it == regs_.end() ? InitialRegister(address + i) : it->second;
            r.append(static_cast<char>(v >> 8));
            r.append(static_cast<char>(v & 0xFF));
        }
    } else if (function == 0x01 && wire.size() == 8) {
        const int count = Word(wire, 4);
        QByteArray bits((count + 7) / 8, '\0');
        for (int i = 0; i < count; ++i) {
            auto it = coils_.find(address + i);
            if (it == coils_.end() ? InitialCoil(address + i) : it->second)
                bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
        }
        r.append(static_cast<char>(bits.size()));
        r.append(bits);
    } else if ((function == 0x05 || function == 0x06) && wire.size() == 8) {
        const int value = Word(wire, 4);
        if (function == 0x05)
            coils_[address] = value == 0xFF00 ? 1 : 0;
        else
            regs_[address] = value;
        applied_.push_back(Applied{ function, address, { function == 0x05 ? (value == 0xFF00 ? 1 : 0) : value } });
        r = wire.left(6);
    } else if (function == 0x10 && wire.size() >= 9 && wire.size() == 9 + Byte(wire, 6)) {
        const int count = Word(wire, 4);
        if (Byte(wire, 6) != 2 * count)
            return QByteArray();
        Applied a{ function, address, {} };
        for (int i = 0; i < count; ++i) {
            regs_[address + i] = Word(wire, 7 + 2 * i);
            a.values.push_back(Word(wire, 7 + 2 * i));
        }
        applied_.push_back(a);
        r = wire.left(6);
    } else {
        return QByteArray();
    }
    if (station == 0)
        return QByteArray();
    return lnserial::WithCrc(r);
}

} // namespace sweep
