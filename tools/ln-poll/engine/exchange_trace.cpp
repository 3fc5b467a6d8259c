#include "exchange_trace.h"

#include "poll_engine.h"
#include "modbus_rtu.h"

#include <cstdio>

namespace lnpoll {

namespace {

const char *ExceptionName(int code)
{
    switch (code) {
    case lnmodbus::kIllegalFunction: return "illegal function";
    case lnmodbus::kIllegalDataAddress: return "illegal data address";
    case lnmodbus::kIllegalDataValue: return "illegal data value";
    case lnmodbus::kServerDeviceFailure: return "server device failure";
    case lnmodbus::kServerDeviceBusy: return "server device busy";
    default: return "exception";
    }
}

} // namespace

std::string Hex(const QByteArray &bytes)
{
    std::string s;
    char b[4];
    for (int i = 0; i < bytes.size(); ++i) {
        snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i)
            s += ' ';
        s += b;
    }
    return s;
}

std::string DescribeRequest(const Exchange &e)
{
    const int function = e.sent.size() > 1 ? static_cast<unsigned char>(e.sent[1]) : -1;
    const std::string station =
        e.station == lnmodbus::kBroadcastStation ? "broadcast" : "station " + std::to_string(e.station);
    char fn[16];
    snprintf(fn, sizeof fn, "fn %02X", function & 0xFF);
    const std::string first = e.area + std::to_string(e.address);
    std::string what;
    if (e.kind == RequestKind::Probe) {
        const int reg = e.sent.size() > 3
                          ? (static_cast<unsigned char>(e.sent[2]) << 8) | static_cast<unsigned char>(e.sent[3])
                          : 0;
        return station + ", " + fn + ", echo probe (read holding register " + std::to_string(reg) + ")";
    }
    switch (function) {
    case lnmodbus::kReadCoils:
        what = "read " + first + ".." + e.area + std::to_string(e.address + 8 * e.length - 1) + " ("
            + std::to_string(8 * e.length) + " bits)";
        break;
    case lnmodbus::kReadHoldingRegisters:
        what = "read " + first + (e.length > 1 ? ".." + e.area + std::to_string(e.address + e.length - 1) : "") + " ("
            + std::to_string(e.length) + (e.length == 1 ? " register)" : " registers)");
        break;
    case lnmodbus::kWriteSingleCoil:
        what = "write " + first + " = "
            + (e.sent.size() > 4 && static_cast<unsigned char>(e.sent[4]) == (lnmodbus::kCoilOn >> 8) ? "1" : "0");
        break;
    case lnmodbus::kWriteSingleRegister:
        what = "write " + first + " = "
            + std::to_string(e.sent.size() > 5
                                 ? (static_cast<unsigned char>(e.sent[4]) << 8) | static_cast<unsigned char>(e.sent[5])
                                 : 0);
        break;
    case lnmodbus::kWriteMultipleRegisters:
        what = "write " + first + ".." + e.area + std::to_string(e.address + e.length - 1);
        break;
    default:
        what = e.area + std::to_string(e.address);
        break;
    }
    std::string kind = e.kind == RequestKind::Once ? " [once]" : "";
    return station + ", " + fn + ", " + what + kind;
}

// The family of a driver's code for an exchange given up, as the host
// header's return-code rule builds it (the request type added to its base).
std::string CodeMeaning(int code)
{
    struct Family
    {
        int base;
        const char *meaning;
    };
    static const Family families[] = { { 11, "the reply failed its check" },
                                       { 41, "no reply" },
                                       { 71, "a reply of the wrong length" } };
    const int kLastRequestType = 11;
    for (const Family &f : families)
        if (code >= f.base && code <= f.base + kLastRequestType)
            return std::string(": ") + f.meaning;
    return std::string();
}

std::string DescribeOutcome(const Exchange &e)
{
    std::string what;
    if (e.code == LN_DATACOM_GOOD) {
        what = e.replyLength == 0 ? "OK (broadcast, no reply awaited)" : "OK";
    } else {
        what = DescribeCause(e);
        what += e.code == LN_DATACOM_RETRY ? ", sent again"
                                           : ", given up (code " + std::to_string(e.code) + CodeMeaning(e.code) + ")";
    }
    if (e.discarded > 0)
        what += " [" + std::to_string(e.discarded) + " stale bytes discarded before"
            + (e.late > 0 ? ", " + std::to_string(e.late) + " of them a late reply" : std::string()) + "]";
    if (e.unexpected > 0)
        what += " [" + std::to_string(e.unexpected) + " whole frame(s) where no answer was owed: an answer came twice;"
            + " the block read last is marked not valid]";
    if (e.copies > 0)
        what += " [a copy of the request set aside: the echo is not known yet, so it may be the line's own]";
    if (e.foreign > 0)
        what += " [" + std::to_string(e.foreign) + " reply of another station or function set aside]";
    return what;
}

// The cause of a failed exchange, with what the bytes showed.
std::string DescribeCause(const Exchange &e)
{
    const auto byte = [&e](int i) { return static_cast<unsigned char>(e.received[i]); };
    char b[96];
    switch (e.cause) {
    case Cause::NoReply:
        return "no reply";
    case Cause::Noise:
        return "no reply, " + std::to_string(e.dropped) + " noise bytes";
    case Cause::Station:
        return e.received.isEmpty() ? "no reply, a frame of another station set aside" : "another station's frame";
    case Cause::Function:
        return e.received.isEmpty() ? "no reply, a frame of another function set aside" : "another function's frame";
    case Cause::ByteCount:
        if (e.received.isEmpty())
            return "no reply, a frame of another length set aside (byte count)";
        snprintf(b, sizeof b, "bad byte count %d, awaited %d", byte(2), e.replyLength - lnmodbus::kReadReplyOverhead);
        return b;
    case Cause::Length:
        return "wrong length " + std::to_string(e.received.size()) + ", awaited " + std::to_string(e.replyLength);
    case Cause::Crc:
        return "bad CRC";
    case Cause::WriteEcho:
        return "write acknowledgement names another address or value";
    case Cause::Exception:
        snprintf(b, sizeof b, "exception %02X (%s)", byte(2), ExceptionName(byte(2)));
        return b;
    default:
        return "refused by the driver";
    }
}

} // namespace lnpoll
