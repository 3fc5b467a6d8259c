// What the fuzz targets share: a fresh driver per input, a byte decoder, an
// independent copy of the area map, and the checks of the invariants that
// must hold whatever the host or the line hands the driver. Every broken
// invariant aborts with a message, so libFuzzer reports it as a crash.
#ifndef LN_FUZZ_HARNESS_H
#define LN_FUZZ_HARNESS_H

#include "cycle.h"
#include "driver_object.h"
#include "request_lists.h"
#include "modbus_frame.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace fz {

[[noreturn]] inline void Fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "INVARIANT BROKEN: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

#define FZ_CHECK(cond, ...)           \
    do {                              \
        if (!(cond))                  \
            ::fz::Fail(__VA_ARGS__);  \
    } while (0)

// ---------------------------------------------------------------- input decoding

// Reads the fuzzer's bytes; once they run out every read yields zero.
class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    bool Empty() const { return n_ == 0; }
    size_t Left() const { return n_; }

    uint8_t U8()
    {
        if (n_ == 0)
            return 0;
        --n_;
        return *p_++;
    }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }

    QByteArray Bytes(size_t count)
    {
        count = std::min(count, n_);
        QByteArray out(reinterpret_cast<const char *>(p_), static_cast<int>(count));
        p_ += count;
        n_ -= count;
        return out;
    }

    // Mostly small numbers, often the values at the edges of the areas and of
    // the Modbus limits, sometimes anything at all.
    int Int()
    {
        const uint8_t s = U8();
        if (s < 150)
            return s % 40;
        if (s < 190)
            return U16();
        if (s < 240)
            return Edge();
        return static_cast<int>(U32());
    }

    // Lengths and counts: long ones cost the driver real work per unit, so
    // they come less often than long addresses, to keep the runs fast.
    int Count()
    {
        const uint8_t s = U8();
        if (s < 200)
            return s % 40;
        if (s < 236)
            return Edge(kSmallEdges);
        if (s < 246)
            return Edge();
        if (s < 250)
            return U16();
        return static_cast<int>(U32());
    }

    int Edge(int limit = kEdgeCount)
    {
        return kEdges[U8() % limit];
    }

private:
    // The small edges first, so that Edge(kSmallEdges) picks among them.
    static constexpr int kEdges[] = {
        -1, 0, 1, 2, 7, 8, 9, 15, 16, 122, 123, 124, 125, 126, 127, 128, 153, 154, 214, 215,
        249, 250, 251, 255, 256, 257, -8, -2,
        1016, 1023, 1024, 1025, 2000, 2001, 2047, 2048,
        12280, 12286, 12287, 12288, 14840, 14846, 14847, 14848, 14849, 32767, 32768,
        65535, 65536, INT_MAX, INT_MAX - 7, INT_MIN, INT_MIN + 1,
    };
    static constexpr int kSmallEdges = 28;
    static constexpr int kEdgeCount = sizeof kEdges / sizeof kEdges[0];

public:

    int Station()
    {
        const uint8_t s = U8();
        if (s < 200)
            return s % 4;  // 0 is broadcast
        if (s < 240)
            return U8();
        return static_cast<int>(U32());
    }

    // One of the thirteen areas most of the time; sometimes a name that is none.
    QString Area()
    {
        static const char *const kNames[] = {
            "X", "Y", "M", "SM", "S", "T", "C", "AI", "AQ", "V", "TCV", "CCV", "SV",
            "x", "", "V ", "TC", "SMM", "v",
        };
        const uint8_t s = U8();
        const size_t known = 13;
        if (s < 230)
            return QString::fromLatin1(kNames[s % known]);
        if (s < 250)
            return QString::fromLatin1(kNames[known + s % (sizeof kNames / sizeof kNames[0] - known)]);
        return QString::fromUtf8(Bytes(U8() % 6));
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// ---------------------------------------------------------------- the area map, independently

struct Area
{
    const char *name;
    bool bits;
    int wireBase;
    int capacity;  // bits or registers of the mirror
};

inline const Area *AreaNamed(const QString &name)
{
    static const Area kAreas[] = {
        { "X", true, 0x0000, 1024 },   { "Y", true, 0x0600, 1024 },  { "M", true, 0x0C00, 12288 },
        { "T", true, 0x3C00, 1024 },   { "C", true, 0x4000, 256 },   { "SM", true, 0x4200, 256 },
        { "S", true, 0x7000, 2048 },   { "AI", false, 0x0000, 256 }, { "AQ", false, 0x0100, 256 },
        { "V", false, 0x0200, 14848 }, { "TCV", false, 0x3C00, 1024 }, { "CCV", false, 0x4000, 256 },
        { "SV", false, 0x4400, 256 },
    };
    for (const Area &a : kAreas) {
        if (name == QLatin1String(a.name))
            return &a;
    }
    return nullptr;
}

inline int U8At(const QByteArray &b, int i) { return static_cast<unsigned char>(b.at(i)); }
inline int WordAt(const QByteArray &b, int i) { return (U8At(b, i) << 8) | U8At(b, i + 1); }

using lnserial::WithCrc;

// ---------------------------------------------------------------- a fresh driver

struct Host
{
    ComInfo info;
    int callbacks = 0;
    bool inCycle = false;  // the callback may only come from inside the cycle
};

inline Host &TheHost()
{
    static Host host;
    return host;
}

inline void OnFinish(int context, int requestType, int requestId, int status)
{
    (void)requestType;
    (void)requestId;
    Host &h = TheHost();
    FZ_CHECK(h.inCycle, "callback outside ComCommunication/DataCom");
    FZ_CHECK(status == LN_STATUS_COMPLETED || status == LN_STATUS_GIVEN_UP, "callback status %d", status);
    FZ_CHECK(context == h.info.callbackContext, "callback context %d, host set %d", context,
             h.info.callbackContext);
    ++h.callbacks;
}

// The driver is one global object: destroy and rebuild it so that no input
// sees what an earlier one left behind.
inline void ResetDriver(const ComInfo &settings)
{
    PLC_driver.~Korlund_LN_Series();
    new (&PLC_driver) Korlund_LN_Series();
    Host &h = TheHost();
    h.info = settings;
    h.callbacks = 0;
    h.inCycle = false;
    SetComInfo(&h.info);
    RegistCallBackFuncIntf(&OnFinish, 0);
}

// ---------------------------------------------------------------- invariants

inline void CheckListBounds()
{
    FZ_CHECK(PLC_driver.writeList.size() <= kListCapacity, "writeList holds %d", PLC_driver.writeList.size());
    FZ_CHECK(PLC_driver.onceList.size() <= kListCapacity, "onceList holds %d", PLC_driver.onceList.size());
}

// A frame the driver hands out must be one a Modbus slave can take.
inline void CheckFrame(const Protocol &p)
{
    const QByteArray &f = p.frame;
    const int n = f.size();
    FZ_CHECK(p.frameLength == n, "frameLength %d, frame holds %d", p.frameLength, n);
    FZ_CHECK(n >= 8 && n <= 256, "frame of %d bytes", n);
    FZ_CHECK(lnserial::CrcGood(f.constData(), static_cast<size_t>(n)), "frame CRC wrong");
    // Any other station would go out as that of its low byte, 256 as a broadcast.
    FZ_CHECK(U8At(f, 0) == p.var.station, "station byte %d for station %d", U8At(f, 0), p.var.station);

    const Area *area = AreaNamed(p.var.areaName);
    FZ_CHECK(area, "frame built for an unknown area");
    FZ_CHECK(static_cast<qint64>(area->wireBase) + p.var.address == WordAt(f, 2),
             "wire address %d for %s %d", WordAt(f, 2), area->name, p.var.address);
    const bool broadcast = p.var.station == 0;
    const int function = U8At(f, 1);
    const int quantity = WordAt(f, 4);
    int reply = 0;
    switch (function) {
    case 0x01:
        FZ_CHECK(area->bits && n == 8, "0x01 for %s, %d bytes", area->name, n);
        FZ_CHECK(quantity >= 1 && quantity <= 2000 && quantity % 8 == 0, "0x01 quantity %d", quantity);
        FZ_CHECK(quantity == 8 * p.var.length, "0x01 quantity %d for length %d", quantity, p.var.length);
        FZ_CHECK(static_cast<qint64>(WordAt(f, 2)) + quantity - 1 <= 0xFFFF, "0x01 runs past coil 65535");
        reply = quantity / 8 + 5;
        break;
    case 0x03:
        FZ_CHECK(!area->bits && n == 8, "0x03 for %s, %d bytes", area->name, n);
        FZ_CHECK(quantity >= 1 && quantity <= 125, "0x03 quantity %d", quantity);
        FZ_CHECK(quantity == p.var.length, "0x03 quantity %d for length %d", quantity, p.var.length);
        FZ_CHECK(static_cast<qint64>(WordAt(f, 2)) + quantity - 1 <= 0xFFFF, "0x03 runs past register 65535");
        reply = 2 * quantity + 5;
        break;
    case 0x05:
        FZ_CHECK(area->bits && n == 8, "0x05 for %s, %d bytes", area->name, n);
        FZ_CHECK(quantity == 0xFF00 || quantity == 0x0000, "0x05 value %04X", quantity);
        reply = 8;
        break;
    case 0x06:
        FZ_CHECK(!area->bits && n == 8 && p.var.length == 1, "0x06 for %s length %d", area->name, p.var.length);
        reply = 8;
        break;
    case 0x10:
        FZ_CHECK(!area->bits, "0x10 for %s", area->name);
        FZ_CHECK(quantity >= 1 && quantity <= 123, "0x10 quantity %d", quantity);
        FZ_CHECK(U8At(f, 6) == 2 * quantity && n == 2 * quantity + 9, "0x10 byte count %d, quantity %d, %d bytes",
                 U8At(f, 6), quantity, n);
        FZ_CHECK(static_cast<qint64>(WordAt(f, 2)) + quantity - 1 <= 0xFFFF, "0x10 runs past register 65535");
        reply = 8;
        break;
    default:
        Fail("function %02X", function);
    }
    if (function == 0x05 || function == 0x06 || function == 0x10)
        FZ_CHECK(area->name != QLatin1String("X") && area->name != QLatin1String("AI"), "write frame for %s",
                 area->name);
    if (broadcast) {
        FZ_CHECK(p.replyLength == 0 && p.payloadOffset == 0 && p.payloadLength == 0, "broadcast awaits a reply");
    } else {
        FZ_CHECK(p.replyLength == reply, "replyLength %d, function %02X wants %d", p.replyLength, function, reply);
        const bool read = function == 0x01 || function == 0x03;
        FZ_CHECK(p.payloadOffset == (read ? 3 : 0) && p.payloadLength == (read ? reply - 5 : 0),
                 "payload %d+%d for reply of %d", p.payloadOffset, p.payloadLength, reply);
    }
}

// GetRegisterData, with what it must do to `values`.
inline int CheckedGet(QString area, int address, int station, QByteArray &values, int count)
{
    const QByteArray before = values;
    const int r = GetRegisterData(&area, address, station, &values, count);
    FZ_CHECK(r == 0 || r == 1, "GetRegisterData gave %d", r);
    if (address < 0)
        FZ_CHECK(r == 0, "GetRegisterData took address %d", address);
    const Area *a = AreaNamed(area);
    if (r == 1 && a && count > 0) {
        const int stretch = a->bits ? count : 2 * count;
        FZ_CHECK(values.size() == std::max(before.size(), stretch), "GetRegisterData of %d left %d bytes, had %d",
                 count, values.size(), before.size());
        for (int i = stretch; i < before.size(); ++i)
            FZ_CHECK(values.at(i) == before.at(i), "GetRegisterData changed byte %d beyond its stretch", i);
        if (a->bits) {
            for (int i = 0; i < count; ++i)
                FZ_CHECK(values.at(i) == 0 || values.at(i) == 1, "bit read gave byte %d", U8At(values, i));
        }
    } else {
        FZ_CHECK(values == before, "GetRegisterData changed values it had no read for (result %d)", r);
    }
    return r;
}

// ---------------------------------------------------------------- the line

inline bool SameEntry(const RW_VAR &a, const RW_VAR &b)
{
    return a.requestType == b.requestType && a.requestId == b.requestId && a.rwMode == b.rwMode
        && a.hostRef1 == b.hostRef1 && a.hostRef2 == b.hostRef2 && a.spare1 == b.spare1
        && a.areaName == b.areaName && a.auxText == b.auxText && a.spare2 == b.spare2 && a.address == b.address
        && a.station == b.station && a.length == b.length && a.spare3 == b.spare3 && a.spare4 == b.spare4
        && a.data == b.data;
}

inline bool Contains(const QList<RW_VAR> &list, const RW_VAR &v)
{
    for (const RW_VAR &e : list) {
        if (SameEntry(e, v))
            return true;
    }
    return false;
}

// Follows the request on the line through ComCommunication and DataCom and
// checks the cycle's promises: sound frames, a bounded number of tries per
// turn, an entry that leaves the head when its turn ends, lists that keep
// moving, and a mirror that holds what a good reply carried. Entries the
// harness queues carry a serial in spare2, so no two entries are equal.
class Line
{
public:
    bool OnLine() const { return onLine_; }
    const Protocol &Sent() const { return sent_; }

    // Host threads may rebuild the cyclic list while a block is on the line;
    // the block then has nowhere to move to.
    void NoteRebuild() { rebuilt_ = true; }

    Protocol *Poll()
    {
        Host &h = TheHost();
        h.inCycle = true;
        Protocol *p = ComCommunication();
        h.inCycle = false;
        CheckListBounds();
        if (!p) {
            FZ_CHECK(!onLine_, "ComCommunication lost the request on the line");
            return nullptr;
        }
        CheckFrame(*p);
        if (onLine_) {
            FZ_CHECK(p->frame == sent_.frame, "a retry sent another frame");
            return p;
        }
        const QList<RW_VAR> *list = ListOf(PLC_driver.currentKind);
        FZ_CHECK(list && !list->isEmpty(), "a frame with no list entry behind it (kind %d)", PLC_driver.currentKind);
        FZ_CHECK(SameEntry(p->var, list->first()), "the frame is not built from the head of its list");
        onLine_ = true;
        sent_ = *p;
        kind_ = PLC_driver.currentKind;
        head_ = list->first();
        tries_ = 0;
        retryBound_ = h.info.retryLimit;
        rebuilt_ = false;
        return p;
    }

    // Two empty polls in a row mean every list is empty: nothing may stick.
    void PollUntilIdle()
    {
        if (Poll() || onLine_)
            return;
        if (Poll())
            return;
        FZ_CHECK(PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty() && PLC_driver.readList.isEmpty(),
                 "nothing to send, yet lists hold %d writes, %d one-shots, %d blocks", PLC_driver.writeList.size(),
                 PLC_driver.onceList.size(), PLC_driver.readList.size());
    }

    int Answer(QByteArray reply)
    {
        Host &h = TheHost();
        retryBound_ = std::max(retryBound_, h.info.retryLimit);
        h.inCycle = true;
        const int r = DataCom(&reply);
        h.inCycle = false;
        CheckListBounds();
        if (!onLine_) {
            FZ_CHECK(r == 0, "DataCom with nothing on the line gave %d", r);
            return r;
        }
        ++tries_;
        FZ_CHECK(tries_ <= std::max(retryBound_, 0) + 1, "%d tries of one request, retryLimit %d", tries_,
                 retryBound_);
        if (r == LN_DATACOM_RETRY)
            return r;
        FZ_CHECK(r == LN_DATACOM_GOOD || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) || (r >= 71 && r <= 82),
                 "DataCom gave %d", r);
        onLine_ = false;
        CheckTurnEnded();
        if (r == LN_DATACOM_GOOD)
            CheckStored(reply);
        return r;
    }

private:
    static const QList<RW_VAR> *ListOf(int kind)
    {
        switch (kind) {
        case KindWrite: return &PLC_driver.writeList;
        case KindOnceRead: return &PLC_driver.onceList;
        case KindCyclicRead: return &PLC_driver.readList;
        default: return nullptr;
        }
    }

    void CheckTurnEnded()
    {
        const QList<RW_VAR> &list = *ListOf(kind_);
        if (kind_ != KindCyclicRead) {
            FZ_CHECK(!Contains(list, head_), "a finished %s entry is still queued",
                     kind_ == KindWrite ? "write" : "one-shot");
            return;
        }
        if (!rebuilt_)
            FZ_CHECK(!list.isEmpty() && SameEntry(list.last(), head_), "a finished block did not move to the end");
    }

    // After a good read reply the mirror holds exactly the reply's data.
    void CheckStored(const QByteArray &reply)
    {
        const Protocol &p = sent_;
        const Area *area = AreaNamed(p.var.areaName);
        if (p.var.rwMode != 0 || p.payloadLength <= 0 || !area || reply.size() != p.replyLength)
            return;
        const QByteArray data = reply.mid(p.payloadOffset, p.payloadLength);
        FZ_CHECK(data.size() == p.payloadLength, "payload beyond the reply");
        const int station = p.var.station;
        QByteArray got;
        if (area->bits) {
            const int bits = 8 * p.var.length;
            if (p.var.address % 8 != 0 || static_cast<qint64>(p.var.address) + bits > area->capacity)
                return;
            FZ_CHECK(CheckedGet(p.var.areaName, p.var.address, station, got, bits) == 1, "mirror read refused");
            for (int i = 0; i < bits; ++i)
                FZ_CHECK(got.at(i) == ((U8At(data, i / 8) >> (i % 8)) & 1), "%s bit %d after a good reply",
                         area->name, p.var.address + i);
        } else {
            const int regs = p.var.length;
            if (static_cast<qint64>(p.var.address) + regs > area->capacity)
                return;
            FZ_CHECK(CheckedGet(p.var.areaName, p.var.address, station, got, regs) == 1, "mirror read refused");
            for (int k = 0; k < regs; ++k)
                FZ_CHECK(got.at(2 * k) == data.at(2 * k + 1) && got.at(2 * k + 1) == data.at(2 * k),
                         "%s register %d after a good reply", area->name, p.var.address + k);
        }
    }

    bool onLine_ = false;
    Protocol sent_;
    int kind_ = KindNone;
    RW_VAR head_;
    int tries_ = 0;
    int retryBound_ = 0;
    bool rebuilt_ = false;
};

// A reply to the frame on the line, shaped by the input: most are the right
// length with a right CRC, so that the store is reached; the rest are the
// faults a line produces.
inline QByteArray ReplyFor(const Protocol &p, Reader &in)
{
    const int expected = std::max(p.replyLength, 0);
    const uint8_t shape = in.U8();
    switch (shape % 8) {
    case 0:
    case 1:
    case 2: {  // the right shape: the request's station and function, its byte count, fuzzed data
        if (p.payloadLength == 0 && p.replyLength == 8)
            return p.frame.size() == 8 ? p.frame : WithCrc(p.frame.left(6));
        QByteArray body = p.frame.left(2);
        body.append(static_cast<char>(p.payloadLength));
        body.append(in.Bytes(static_cast<size_t>(std::max(p.payloadLength, 0))));
        if (body.size() < expected - 2)
            body.append(QByteArray(expected - 2 - body.size(), 0));
        return expected >= 2 ? WithCrc(body.left(expected - 2)) : QByteArray();
    }
    case 3:  // the right length and CRC, any bytes
        return expected >= 2 ? WithCrc(in.Bytes(static_cast<size_t>(expected - 2)).leftJustified(expected - 2, '\0'))
                             : QByteArray();
    case 4:  // silence
        return QByteArray();
    case 5:  // any length, right CRC
        return WithCrc(in.Bytes(in.U8() % 64));
    case 6: {  // the right reply with one byte changed
        QByteArray r = expected >= 2 ? WithCrc(in.Bytes(static_cast<size_t>(expected - 2))
                                                   .leftJustified(expected - 2, '\0'))
                                     : QByteArray(1, 0);
        const int at = in.U8() % r.size();
        r[at] = static_cast<char>(r.at(at) ^ (in.U8() | 1));
        return r;
    }
    default:  // anything
        return in.Bytes(in.U8() % 300);
    }
}

} // namespace fz

#endif
