// A few controllers on one line, as a port on a virtual clock: they answer
// holding-register reads and writes from their own memory, and the test
// pulls the cable, silences a station or adds noise. Nothing sleeps: every
// wait of the line moves the clock on, so the engine's notion of age can be
// checked against time that the test alone drives.
#ifndef LN_PLANT_PORT_H
#define LN_PLANT_PORT_H

#include "poll_engine.h"
#include "reply_framer.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <poll.h>

namespace plant {

const int64_t kMsNs = 1000000;

// The one clock of the engine, the port and the test.
inline int64_t &Now()
{
    static int64_t now = int64_t(1) << 40;
    return now;
}
inline int64_t Clock()
{
    return Now();
}

// V0 is holding register 0x0200.
const int kVBase = 0x0200;

struct Plant
{
    std::map<int, std::map<int, uint16_t>> registers;  // by station, by Modbus address
    std::set<int> absent;                              // stations that never answer
    bool pulled = false;                               // nothing reaches any station
    double noise = 0;                                  // share of replies with a byte spoiled on the way
    std::mt19937_64 random{ 1 };
    int64_t answerNs = 3 * kMsNs;  // from the end of the request to the first byte back
    int64_t byteNs = 573000;       // a character at 19200 baud, 8E1
    std::vector<int> asked;        // the station of every request sent, heard or not
    std::deque<std::pair<int64_t, char>> input;

    uint16_t &v(int station, int address) { return registers[station][kVBase + address]; }

    // Every request goes out whole at once; its answer follows after answerNs.
    void hear(const QByteArray &frame)
    {
        if (pulled || frame.size() < 8)
            return;
        const int station = static_cast<unsigned char>(frame[0]);
        const int function = static_cast<unsigned char>(frame[1]);
        const int address = (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
        const int count = (static_cast<unsigned char>(frame[4]) << 8) | static_cast<unsigned char>(frame[5]);
        asked.push_back(station);
        if (absent.count(station) != 0)
            return;
        QByteArray reply = frame.left(2);
        std::map<int, uint16_t> &memory = registers[station];
        if (function == 0x03) {
            reply.append(static_cast<char>(2 * count));
            for (int i = 0; i < count; ++i) {
                const uint16_t value = memory[address + i];
                reply.append(static_cast<char>(value >> 8));
                reply.append(static_cast<char>(value & 0xFF));
            }
        } else if (function == 0x06) {
            memory[address] = static_cast<uint16_t>(count);
            reply = frame.left(6);
        } else if (function == 0x10) {
            for (int i = 0; i < count; ++i)
                memory[address + i] = static_cast<uint16_t>((static_cast<unsigned char>(frame[7 + 2 * i]) << 8)
                                                            | static_cast<unsigned char>(frame[8 + 2 * i]));
            reply = frame.left(6);
        } else {
            return;
        }
        if (station == 0)
            return;  // a broadcast is carried out, never answered
        reply = lnserial::WithCrc(reply);
        if (noise > 0 && std::uniform_real_distribution<double>(0, 1)(random) < noise)
            reply[reply.size() / 2] = static_cast<char>(reply[reply.size() / 2] ^ 0x10);
        for (int i = 0; i < reply.size(); ++i)
            input.emplace_back(Now() + answerNs + (i + 1) * byteNs, reply[i]);
    }
};

class PlantPort : public lnpoll::Port
{
public:
    explicit PlantPort(Plant *p) : p_(p) { }
    int open(const lnpoll::LineSettings &, lnpoll::OpenError *, std::string *) override { return 7; }
    void close(int) override { }
    ssize_t write(int, const char *data, size_t size) override
    {
        Now() += static_cast<int64_t>(size) * p_->byteNs;
        p_->hear(QByteArray(data, static_cast<int>(size)));
        return static_cast<ssize_t>(size);
    }
    bool wire() const override { return true; }
    int poll(int, short events, int64_t timeoutNs, short *revents) override
    {
        *revents = 0;
        if (events & POLLOUT) {
            *revents = POLLOUT;
            return 1;
        }
        const bool ready = !p_->input.empty() && p_->input.front().first <= Now();
        if (!ready) {
            const int64_t until = Now() + std::max<int64_t>(0, timeoutNs);
            Now() = p_->input.empty() ? until : std::min(until, p_->input.front().first);
        }
        const bool now = !p_->input.empty() && p_->input.front().first <= Now();
        *revents = static_cast<short>(now ? POLLIN : 0);
        return now ? 1 : 0;
    }
    ssize_t read(int, char *buf, size_t size) override
    {
        size_t n = 0;
        while (n < size && !p_->input.empty() && p_->input.front().first <= Now()) {
            buf[n++] = p_->input.front().second;
            p_->input.pop_front();
        }
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
    void sleep(int64_t ns) override { Now() += std::max<int64_t>(0, ns); }
    void flushInput(int) override { p_->input.clear(); }
    void drainOutput(int) override { }
    bool setRts(int, bool) override { return true; }

private:
    Plant *p_;
};

// The engine's settings for a line to the plant: the virtual clock, the
// plant as its port, no echo probe unless asked.
inline lnpoll::EngineConfig PlantConfig(Plant *p, const char *library)
{
    lnpoll::EngineConfig c;
    c.serial.device = "plant";
    c.library = library;
    c.clock = Clock;
    c.echo = lnpoll::EchoMode::Off;
    c.timeoutS = 0.2;
    c.retries = 2;
    c.lateGuardMs = 0;
    c.port = [p] { return std::unique_ptr<lnpoll::Port>(new PlantPort(p)); };
    return c;
}

}  // namespace plant

#endif
