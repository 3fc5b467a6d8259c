// A controller at the far end of ln-poll's port, in the test's own process
// and on a clock of the test's own: every whole request it is sent is
// answered at once from its memory, station by station, as a controller
// written apart from the driver and the engine answers it. The test pulls
// the cable (no answers), lets the device vanish (reads, writes and opens
// fail), lets the line echo as a 2-wire adapter does, and puts a stray frame
// on the line ahead of the next request's copy.
#ifndef LN_TEST_CONTROLLER_PORT_H
#define LN_TEST_CONTROLLER_PORT_H

#include "modbus_frame.h"
#include "port.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

namespace testline {

// The clock of the engine, the line and the controller.
inline int64_t &NowNs()
{
    static int64_t now = int64_t(1) << 40;
    return now;
}
inline int64_t Clock()
{
    return NowNs();
}

struct Controller
{
    std::set<int> stations{ 1 };  // the stations on the line; a broadcast reaches all
    bool silent = false;          // the cable pulled: nothing is answered
    bool echo = false;            // every request is handed back before its answer
    bool gone = false;            // the device vanished: reads, writes and opens fail
    QByteArray stray;             // handed over once, ahead of the next request's copy
    int64_t turnaroundNs = 2000000;
    std::map<std::pair<int, int>, int> registers;  // (station, wire address) -> value
    std::map<std::pair<int, int>, int> coils;
    std::vector<QByteArray> requests;  // every whole request heard, in order

    int reg(int station, int wire) const
    {
        const auto it = registers.find(std::make_pair(station, wire));
        return it == registers.end() ? 0 : it->second;
    }
    int coil(int station, int wire) const
    {
        const auto it = coils.find(std::make_pair(station, wire));
        return it == coils.end() ? 0 : it->second;
    }
};

class ControllerPort : public lnpoll::Port
{
public:
    explicit ControllerPort(Controller *c) : c_(c) { }

    int open(const lnpoll::LineSettings &, lnpoll::OpenError *error, std::string *message) override
    {
        if (c_->gone) {
            *error = lnpoll::OpenError::NoDevice;
            *message = "the device is gone";
            return -1;
        }
        input_.clear();
        heard_.clear();
        return 7;
    }
    void close(int) override { }
    bool wire() const override { return true; }
    ssize_t write(int, const char *data, size_t size) override
    {
        if (c_->gone) {
            errno = EIO;
            return -1;
        }
        heard_.append(data, static_cast<int>(size));
        for (int length = Length(heard_); length > 0 && heard_.size() >= length; length = Length(heard_)) {
            const QByteArray request = heard_.left(length);
            heard_.remove(0, length);
            hear(request);
        }
        return static_cast<ssize_t>(size);
    }
    int poll(int, short events, int64_t timeoutNs, short *revents) override
    {
        *revents = 0;
        if (events & POLLOUT) {
            *revents = POLLOUT;
            return 1;
        }
        if (!ready()) {
            const int64_t until = NowNs() + timeoutNs;
            NowNs() = input_.empty() ? until : std::max(NowNs(), std::min(until, input_.front().first));
        }
        if (c_->gone || ready())
            *revents = POLLIN;
        return *revents ? 1 : 0;
    }
    ssize_t read(int, char *buf, size_t size) override
    {
        if (c_->gone) {
            errno = EIO;
            return -1;
        }
        size_t n = 0;
        while (n < size && ready()) {
            buf[n++] = input_.front().second;
            input_.pop_front();
        }
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
    void sleep(int64_t ns) override { NowNs() += ns; }
    void flushInput(int) override { }
    void drainOutput(int) override { }
    bool setRts(int, bool) override { return true; }

private:
    static int Byte(const QByteArray &b, int i) { return static_cast<unsigned char>(b[i]); }
    static int Word(const QByteArray &b, int i) { return (Byte(b, i) << 8) | Byte(b, i + 1); }
    static void PutWord(QByteArray *b, int v)
    {
        b->append(static_cast<char>((v >> 8) & 0xFF));
        b->append(static_cast<char>(v & 0xFF));
    }
    // The whole length of the request these bytes begin: 0 while unknown.
    static int Length(const QByteArray &b)
    {
        if (b.size() < 2)
            return 0;
        const int function = Byte(b, 1);
        if (function == 0x0F || function == 0x10)
            return b.size() < 7 ? 0 : 9 + Byte(b, 6);
        return 8;
    }

    bool ready() const { return !input_.empty() && input_.front().first <= NowNs(); }
    void deliver(const QByteArray &bytes, int64_t at)
    {
        for (int i = 0; i < bytes.size(); ++i)
            input_.emplace_back(at, bytes[i]);
    }

    void hear(const QByteArray &request)
    {
        c_->requests.push_back(request);
        QByteArray first = c_->stray;
        c_->stray.clear();
        if (c_->echo)
            first += request;
        deliver(first, NowNs());
        if (c_->silent || !lnserial::CrcGood(request.constData(), static_cast<size_t>(request.size())))
            return;
        const int station = Byte(request, 0);
        if (station == 0) {
            for (int s : c_->stations)
                answer(s, request);
            return;
        }
        if (c_->stations.count(station) != 0)
            deliver(answer(station, request), NowNs() + c_->turnaroundNs);
    }

    // Carries the request out at `station`; its answer.
    QByteArray answer(int station, const QByteArray &request)
    {
        const int function = Byte(request, 1);
        const int address = Word(request, 2);
        QByteArray reply = request.left(2);
        switch (function) {
        case 0x01: {
            const int quantity = Word(request, 4);
            QByteArray data((quantity + 7) / 8, 0);
            for (int i = 0; i < quantity; ++i)
                if (c_->coil(station, address + i))
                    data[i / 8] = static_cast<char>(data[i / 8] | (1 << (i % 8)));
            reply.append(static_cast<char>(data.size()));
            reply.append(data);
            break;
        }
        case 0x03: {
            const int quantity = Word(request, 4);
            reply.append(static_cast<char>(2 * quantity));
            for (int i = 0; i < quantity; ++i)
                PutWord(&reply, c_->reg(station, address + i));
            break;
        }
        case 0x05: c_->coils[std::make_pair(station, address)] = Word(request, 4) == 0xFF00; return request;
        case 0x06: c_->registers[std::make_pair(station, address)] = Word(request, 4); return request;
        case 0x0F:
            for (int i = 0; i < Word(request, 4); ++i)
                c_->coils[std::make_pair(station, address + i)] = (Byte(request, 7 + i / 8) >> (i % 8)) & 1;
            reply = request.left(6);
            break;
        case 0x10:
            for (int i = 0; i < Word(request, 4); ++i)
                c_->registers[std::make_pair(station, address + i)] = Word(request, 7 + 2 * i);
            reply = request.left(6);
            break;
        default: return QByteArray();
        }
        return lnserial::WithCrc(reply);
    }

    Controller *c_;
    QByteArray heard_;
    std::deque<std::pair<int64_t, char>> input_;  // bytes on their way to the engine, by arrival
};

// The engine's ports, each a new end of the line to the same controller.
inline std::function<std::unique_ptr<lnpoll::Port>()> PortsTo(Controller *c)
{
    return [c] { return std::unique_ptr<lnpoll::Port>(new ControllerPort(c)); };
}

}  // namespace testline

#endif
