// Judging a reply against the request on the line, the head of sendQueue.
#include "reply_check.h"

#include "crc16.h"
#include "driver_common.h"
#include "mirror.h"
#include "protocol/modbus_rtu.h"

namespace {

const int kHeaderBytes = 2;     // station and function, ahead of everything else
const int kWriteEchoBytes = 4;  // address, then value or quantity
const int kByteCountIndex = 2;  // of a read reply: station, function, byte count, data, CRC

unsigned char ByteAt(const QByteArray &bytes, int index)
{
    return static_cast<unsigned char>(bytes.at(index));
}

bool CrcMatches(const QByteArray &reply, int length)
{
    const quint16 crc = ModbusCrc16(reply.constData(), length - lnmodbus::kCrcBytes);
    return ByteAt(reply, length - 2) == (crc & 0xFF) && ByteAt(reply, length - 1) == (crc >> 8);
}

// On a shared line a late reply from another station, or one for another
// function, can have the awaited length and a sound CRC: it must not reach
// this request's mirror. The reply is compared with the frame that went out,
// byte for byte where they must agree. An exception
// (function | 0x80) refuses the request whatever its length: it is never the
// answer, and the request is tried again.
bool AnswersRequest(const QByteArray &reply, int length, const QByteArray &frame)
{
    if (length < kHeaderBytes + lnmodbus::kCrcBytes || frame.size() < kHeaderBytes)
        return false;
    if (ByteAt(reply, 0) != ByteAt(frame, 0))
        return false;
    const int function = ByteAt(reply, 1);
    if (lnmodbus::IsException(function) || function != ByteAt(frame, 1))
        return false;
    // A read reply must carry as many data bytes as it says it does: a frame
    // whose count disagrees with its length is not this request's answer,
    // whatever its CRC.
    if (lnmodbus::IsReadFunction(function))
        return length >= lnmodbus::kReadReplyOverhead
            && ByteAt(reply, kByteCountIndex) == length - lnmodbus::kReadReplyOverhead;
    return true;
}

// A write is acknowledged by its address and its value (0x05, 0x06) or its
// quantity (0x0F, 0x10) echoed back: the late acknowledgement of another write
// to the same station must not report this one done.
bool AcknowledgesWrite(const QByteArray &reply, int length, const QByteArray &frame)
{
    if (length < kHeaderBytes + kWriteEchoBytes + lnmodbus::kCrcBytes || frame.size() < kHeaderBytes + kWriteEchoBytes)
        return false;
    return reply.mid(kHeaderBytes, kWriteEchoBytes) == frame.mid(kHeaderBytes, kWriteEchoBytes);
}

} // namespace

int CheckGetData(QByteArray *reply, int length)
{
    const Protocol &head = PLC_driver.sendQueue.first();
    if (head.var.station == lnmodbus::kBroadcastStation && length == 0)
        return ReplyWithoutData;  // a broadcast is answered by silence
    if (length < lnmodbus::kCrcBytes || length > reply->size())
        return ReplyBad;
    if (!CrcMatches(*reply, length) || !AnswersRequest(*reply, length, head.frame))
        return ReplyBad;
    if (head.var.rwMode == 0)
        return ReplyWithData;
    if (head.var.rwMode != 1)
        return ReplyBad;
    // Only a write frame is answered by an echo; a read sent with rwMode 1 is a
    // bare acknowledgement, with nothing echoed to compare and nothing stored.
    if (head.frame.size() > 1 && lnmodbus::IsWriteFunction(ByteAt(head.frame, 1)))
        return AcknowledgesWrite(*reply, length, head.frame) ? ReplyWithoutData : ReplyBad;
    return ReplyWithoutData;
}

int DealDataOfLocalArea(QByteArray *reply, int length)
{
    const Protocol &head = PLC_driver.sendQueue.first();
    const int type = head.var.requestType;
    const int expected = head.replyLength;
    if (length == 0 && expected != 0)
        return GetDriverReturnValue(type, LN_OUTCOME_NO_REPLY);
    if (expected != length && expected != -1)
        return GetDriverReturnValue(type, LN_OUTCOME_WRONG_LENGTH);
    const int check = CheckGetData(reply, length);
    if (check == ReplyBad)
        return GetDriverReturnValue(type, LN_OUTCOME_CHECK_FAILED);
    if (check == ReplyWithData) {
        LockGuard lock(PLC_driver.localMutex);
        SaveToLocalDataErea(reply);
    }
    return GetDriverReturnValue(type, LN_OUTCOME_GOOD);
}
