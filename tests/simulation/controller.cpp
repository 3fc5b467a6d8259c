/*
 * Plays the Modbus RTU station at the far end of the wire. Frames arrive through wire_.onHeard in
 * hear, which filters them, looks up a scheduled misdeed and sets a clock event for the reply.
 * When that event fires, answer reads or changes the memory and builds the frame, so memory is
 * touched at reply time, not when the request is heard. Values read or written go with their time
 * into replied_ and applied_, the record the checks judge the engine by.
 */
#include "controller.h"

#include "modbus_frame.h"
#include "modbus_rtu.h"

#include <algorithm>

namespace sim {

namespace {

int B(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

int W(const QByteArray &b, int i)
{
    return (B(b, i) << 8) | B(b, i + 1);
}

// What the controller holds before anything is written: distinct at every
// register, so an answer landing on another block shows.
int InitialRegister(int address)
{
    // 37 is odd, so no two of the 65536 addresses share a value. Address 512 gives 512 * 37 + 11 =
    // 18955.
    return (address * 37 + 11) & 0xFFFF;
}

int InitialCoil(int address)
{
    // Unsigned, so a large product wraps instead of overflowing; one bit of it is the coil's
    // state.
    return static_cast<int>(((static_cast<uint32_t>(address) * 2654435761u) >> 13) & 1);
}

}  // namespace

Controller::Controller(const Schedule &s, Clock *clock, Wire *wire)
    : s_(s),
      clock_(*clock),
      wire_(*wire),
      rng_(s.seed ^ 0x5DEECE66Dull)
{
    // The callback holds this, so the controller must outlive the wire's last call to it.
    wire_.onHeard = [this](const QByteArray &frame, const QByteArray &sent, int exchange) {
        hear(frame, sent, exchange);
    };
}

int Controller::value(const Cell &c) const
{
    // The maps hold only what was set since the start; a cell missing from them still has the
    // value computed from its address.
    const std::map<int, int> &m = c.coil ? coils_ : regs_;
    auto it = m.find(c.address);
    if (it != m.end())
        return it->second;
    return c.coil ? InitialCoil(c.address) : InitialRegister(c.address);
}

// The controller heard a frame (the line was silent after it).
void Controller::hear(const QByteArray &frame, const QByteArray &sent, int exchange)
{
    // Station, function and two CRC bytes make four, the least a frame can be. A damaged frame
    // gets silence, not an exception.
    if (frame.size() < 4 || !lnserial::CrcGood(frame.constData(), static_cast<size_t>(frame.size())))
        return;
    const int station = B(frame, 0);
    if (station != s_.station && station != lnmodbus::kBroadcastStation)
        return;
    const bool forged = frame != sent;  // garbled, yet whole to it
    const int function = B(frame, 1);
    const bool probe =
        function == lnmodbus::kReadHoldingRegisters && frame.size() == 8 && W(frame, 2) == 0 && W(frame, 4) == 1;
    // Leaves before heard_ is counted, so unanswered probes do not shift the request numbers the
    // misdeeds refer to.
    if (probe && !s_.probeAnswered)
        return;
    const int index = heard_++;
    Answer how = Answer::Normal;
    int code = 0;
    // Past faultExchanges no misdeed applies. If two name the same request, the later in the list
    // wins.
    if (exchange < s_.faultExchanges) {
        for (const Misdeed &m : s_.misdeeds) {
            if (m.request == index) {
                how = m.answer;
                code = m.code;
            }
        }
    }
    if (how == Answer::Drop)
        return;
    // At least a microsecond: on a stream, an answer in no time at all would
    // share its instant with the write before it, and the checks could not
    // tell which came first.
    int64_t delay = std::max<int64_t>(1000, int64_t(s_.turnaroundUs) * 1000);
    // A jitter of 500 us adds 0 to 499 whole microseconds. With no jitter nothing is drawn from
    // rng_.
    if (s_.jitterUs > 0)
        delay += static_cast<int64_t>(rng_() % static_cast<uint64_t>(s_.jitterUs)) * 1000;
    // Remembered now and compared when the event fires: a reply due on a connection since replaced
    // is not sent, though a write in it has been carried out.
    const int conn = wire_.connection();
    clock_.at(clock_.now() + delay, [this, frame, exchange, how, code, station, conn, forged] {
        QByteArray reply;
        // A refusal never reaches answer, so the memory and the records stay as they were.
        if (how == Answer::Refuse) {
            reply.append(static_cast<char>(station));
            reply.append(static_cast<char>(B(frame, 1) | lnmodbus::kExceptionBit));
            reply.append(static_cast<char>(code));
            reply = lnserial::WithCrc(reply);
        } else {
            reply = answer(frame, clock_.now());
        }
        // It acts on what it heard (no answer: a frame it cannot read, as a
        // request one byte short, is dropped).
        if (forged && !reply.isEmpty())
            ++forgedHeard_;
        if (station == lnmodbus::kBroadcastStation || reply.isEmpty() || conn != wire_.connection())
            return;
        wire_.answer(reply, s_.tail, exchange);
    });
}

// The controller's answer, made now: reads take the memory as it is, writes
// are carried out.
QByteArray Controller::answer(const QByteArray &f, int64_t ns)
{
    // Steps on every request answered, before that request is served: 3, 7922, 15841 and so on. It
    // is no write, so applied_ does not record it.
    if (s_.liveRegister >= 0)
        regs_[0x0200 + s_.liveRegister] = (liveValue_++ * 7919 + 3) & 0xFFFF;
    const int function = B(f, 1);
    QByteArray r;
    r.append(f[0]);
    r.append(static_cast<char>(function));
    // Cuts whatever was built back to station and function, sets the exception bit and adds the
    // code; the CRC follows at the end of answer.
    const auto refuse = [&](int code) {
        r[1] = static_cast<char>(function | lnmodbus::kExceptionBit);
        r.resize(2);
        r.append(static_cast<char>(code));
    };
    if (f.size() < 8) {
        return QByteArray();
    } else if ((function == lnmodbus::kReadCoils || function == lnmodbus::kReadDiscreteInputs) && f.size() == 8) {
        const int first = W(f, 2), count = W(f, 4);
        if (count < 1 || count > lnmodbus::kMaxReadBits) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            // Ten coils take (10 + 7) / 8 = 2 bytes, and coil 9 lands in bit 1 of byte 1. Unused
            // high bits stay zero.
            QByteArray bits((count + 7) / 8, '\0');
            for (int i = 0; i < count; ++i) {
                const Cell c{ true, (first + i) & 0xFFFF };
                const int v = value(c);
                // Recorded as the reply is built, whether or not it reaches the engine whole.
                replied_[c].push_back(Stamp{ ns, v });
                if (v)
                    bits[i / 8] = static_cast<char>(B(bits, i / 8) | (1 << (i % 8)));
            }
            r.append(static_cast<char>(bits.size()));
            r.append(bits);
        }
    } else if ((function == lnmodbus::kReadHoldingRegisters || function == lnmodbus::kReadInputRegisters)
               && f.size() == 8) {
        const int first = W(f, 2), count = W(f, 4);
        if (count < 1 || count > lnmodbus::kMaxReadRegisters) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            r.append(static_cast<char>(2 * count));
            for (int i = 0; i < count; ++i) {
                const Cell c{ false, (first + i) & 0xFFFF };
                const int v = value(c);
                replied_[c].push_back(Stamp{ ns, v });
                r.append(static_cast<char>(v >> 8));
                r.append(static_cast<char>(v & 0xFF));
            }
        }
    } else if (function == lnmodbus::kWriteSingleCoil && f.size() == 8) {
        const int v = W(f, 4);
        if (v != lnmodbus::kCoilOn && v != lnmodbus::kCoilOff) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            coils_[W(f, 2)] = v == lnmodbus::kCoilOn;
            applied_[Cell{ true, W(f, 2) }].push_back(Stamp{ ns, v == lnmodbus::kCoilOn });
            // A write is confirmed by its own first six bytes: station, function, address, and the
            // value or count.
            r = f.left(6);
        }
    } else if (function == lnmodbus::kWriteSingleRegister && f.size() == 8) {
        regs_[W(f, 2)] = W(f, 4);
        applied_[Cell{ false, W(f, 2) }].push_back(Stamp{ ns, W(f, 4) });
        r = f.left(6);
    } else if ((function == lnmodbus::kWriteMultipleCoils || function == lnmodbus::kWriteMultipleRegisters)
               && f.size() >= 9 && f.size() == 9 + B(f, 6)) {
        // Seven bytes of header, the data and two of CRC: two registers have byte count 4 and a
        // frame of 13.
        const int first = W(f, 2), count = W(f, 4);
        const bool coils = function == lnmodbus::kWriteMultipleCoils;
        // Checked before the loop, so a refused request changes no cell.
        if (B(f, 6) != (coils ? (count + 7) / 8 : 2 * count) || count < 1) {
            refuse(lnmodbus::kIllegalDataValue);
        } else {
            for (int i = 0; i < count; ++i) {
                const int a = (first + i) & 0xFFFF;
                const int v = coils ? (B(f, 7 + i / 8) >> (i % 8)) & 1 : W(f, 7 + 2 * i);
                (coils ? coils_ : regs_)[a] = v;
                applied_[Cell{ coils, a }].push_back(Stamp{ ns, v });
            }
            r = f.left(6);
        }
    } else {
        refuse(lnmodbus::kIllegalFunction);
    }
    return lnserial::WithCrc(r);
}

}  // namespace sim
