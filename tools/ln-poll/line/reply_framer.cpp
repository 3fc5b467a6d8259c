#include "reply_framer.h"
#include "modbus_frame.h"
#include "modbus_rtu.h"

namespace lnpoll {

namespace {

const int kReadReplyOverhead = lnmodbus::kReadReplyOverhead;  // station, function, byte count, CRC

int Byte(const char *b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

} // namespace

// The protocol's one table decides: an exception, a read by its byte count,
// a write's echo.
int ReplyLengthFromHeader(const char *bytes, int size)
{
    return lnmodbus::ReplyLengthFromHeader(reinterpret_cast<const unsigned char *>(bytes), size);
}

void ReplyFramer::reset(const QByteArray &request, int expected)
{
    request_ = request;
    expected_ = expected;
    buffer_.resize(0);
    started_ = complete_ = false;
    foreign_ = dropped_ = 0;
    foreignCause_ = Cause::None;
}

void ReplyFramer::feed(const char *bytes, int size)
{
    buffer_.append(bytes, size);
    settle();
}

void ReplyFramer::silence()
{
    // A pause inside what leads with our reply's whole header (station,
    // function, and a length that can follow): our reply, cut short or
    // garbled. A lone byte equal to the station is no begun reply: noise
    // would hide a slow answer from the late-reply guard.
    if (!started_ && !buffer_.isEmpty() && leadsWithReply()
        && (request_.size() < 2 || ReplyLengthFromHeader(buffer_.constData(), buffer_.size()) > 0)) {
        started_ = true;
        settle();
        return;
    }
    while (!started_ && !buffer_.isEmpty()) {
        buffer_.remove(0, 1);
        ++dropped_;
        settle();
    }
}

void ReplyFramer::dropReply()
{
    buffer_.remove(0, replyEnd());
    started_ = complete_ = false;
    settle();
}

bool ReplyFramer::leadsWithReply() const
{
    if (request_.size() < 2)
        return true;
    if (buffer_.size() >= 1 && buffer_[0] != request_[0])
        return false;
    return buffer_.size() < 2 || (Byte(buffer_.constData(), 1) & lnmodbus::kFunctionMask) == Byte(request_.constData(), 1);
}

Cause ReplyFramer::setAside(int length)
{
    Cause c = Cause::ByteCount;
    if (buffer_[0] != request_[0])
        c = Cause::Station;
    else if ((Byte(buffer_.constData(), 1) & lnmodbus::kFunctionMask) != Byte(request_.constData(), 1))
        c = Cause::Function;
    buffer_.remove(0, length);
    ++foreign_;
    return c;
}

// Drops whole frames that answer some other request, so the reply can lead.
// A frame of this station and function whose own header gives another
// length than the awaited one is whole and sound only if it answers another
// request (a copy of an earlier answer), and is set aside too.
void ReplyFramer::settle()
{
    while (!started_ && buffer_.size() >= 2) {
        const int length = ReplyLengthFromHeader(buffer_.constData(), buffer_.size());
        if (leadsWithReply()) {
            const bool exception = Byte(buffer_.constData(), 1) & lnmodbus::kExceptionBit;
            if (request_.size() < 2 || exception || expected_ <= 0 || length < 0 || length == expected_) {
                started_ = true;
                break;
            }
            if (length == 0 || buffer_.size() < length)
                return;  // not known yet whether it is ours
            if (lnserial::CrcGood(buffer_.constData(), static_cast<size_t>(length))) {
                foreignCause_ = setAside(length);
                continue;
            }
            started_ = true;  // ours, garbled
            break;
        }
        if (length == 0 || (length > 0 && buffer_.size() < length))
            return;  // a frame of another request, still coming
        if (length > 0 && lnserial::CrcGood(buffer_.constData(), static_cast<size_t>(length))) {
            foreignCause_ = setAside(length);
            continue;
        }
        buffer_.remove(0, 1);  // noise: find the next frame's start
        ++dropped_;
    }
    if (!started_ && request_.size() < 2 && !buffer_.isEmpty())
        started_ = true;
    if (!started_)
        return;
    const bool exception = buffer_.size() >= 2 && (Byte(buffer_.constData(), 1) & lnmodbus::kExceptionBit);
    complete_ = (expected_ > 0 && buffer_.size() >= expected_)
             || (exception && request_.size() >= 2 && buffer_.size() >= lnmodbus::kExceptionFrameBytes);
}

int ReplyFramer::replyEnd() const
{
    if (!started_)
        return 0;
    const bool exception = request_.size() >= 2 && buffer_.size() >= 2 && (Byte(buffer_.constData(), 1) & lnmodbus::kExceptionBit);
    int end = exception ? lnmodbus::kExceptionFrameBytes : expected_;
    if (end < 0 || end > buffer_.size())
        end = buffer_.size();
    return end;
}

const char *CauseName(Cause c)
{
    switch (c) {
    case Cause::None: return "none";
    case Cause::NoReply: return "no reply";
    case Cause::Noise: return "noise";
    case Cause::Station: return "station";
    case Cause::Function: return "function";
    case Cause::ByteCount: return "byte count";
    case Cause::Length: return "length";
    case Cause::Crc: return "CRC";
    case Cause::WriteEcho: return "write echo";
    case Cause::Exception: return "exception";
    case Cause::Other: return "other";
    }
    return "other";
}

Cause ClassifyFailure(const QByteArray &request, int expected, const QByteArray &reply, Cause foreign, int dropped)
{
    if (reply.isEmpty()) {
        if (foreign != Cause::None)
            return foreign;
        return dropped > 0 ? Cause::Noise : Cause::NoReply;
    }
    const char *b = reply.constData();
    const int size = reply.size();
    if (size >= 2 && (Byte(b, 1) & lnmodbus::kExceptionBit) && size == lnmodbus::kExceptionFrameBytes)
        return lnserial::CrcGood(b, static_cast<size_t>(size)) ? Cause::Exception : Cause::Crc;
    if (expected > 0 && size != expected)
        return Cause::Length;
    if (!lnserial::CrcGood(b, static_cast<size_t>(size)))
        return Cause::Crc;
    if (request.size() < 2)
        return Cause::Other;
    if (b[0] != request[0])
        return Cause::Station;
    if (Byte(b, 1) != Byte(request.constData(), 1))
        return Cause::Function;
    const int function = Byte(b, 1);
    if (lnmodbus::IsReadFunction(function) && size >= 3 && Byte(b, 2) != size - kReadReplyOverhead)
        return Cause::ByteCount;
    if (lnmodbus::IsWriteFunction(function) && request.size() >= 6
        && reply.mid(2, 4) != request.mid(2, 4))
        return Cause::WriteEcho;
    return Cause::Other;
}

} // namespace lnpoll
