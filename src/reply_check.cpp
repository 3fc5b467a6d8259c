// Judging a reply against the request on the line, the head of sendQueue.
#include "driver.h"

namespace {

const int kExceptionBit = 0x80;
const int kHeaderBytes = 2;  // station and function, ahead of everything else
const int kCrcBytes = 2;

unsigned char ByteAt(const QByteArray &bytes, int index)
{
    return static_cast<unsigned char>(bytes.at(index));
}

bool CrcMatches(const QByteArray &reply, int length)
{
    const quint16 crc = ModbusCrc16(reply.constData(), length - kCrcBytes);
    return ByteAt(reply, length - 2) == (crc & 0xFF) && ByteAt(reply, length - 1) == (crc >> 8);
}

// On a shared line a late reply from another station, or one for another
// function, can have the awaited length and a sound CRC: it must not reach
// this request's mirror. The frame's own station byte is compared, so a
// station number above 255 matches what actually went out. An exception reply
// answers the same function and keeps its own judgement.
bool AnswersRequest(const QByteArray &reply, int length, const QByteArray &frame)
{
    if (length < kHeaderBytes + kCrcBytes || frame.size() < kHeaderBytes)
        return false;
    if (ByteAt(reply, 0) != ByteAt(frame, 0))
        return false;
    const int function = ByteAt(reply, 1);
    return (function & kExceptionBit) != 0 || function == ByteAt(frame, 1);
}

} // namespace

int CheckGetData(QByteArray *reply, int length)
{
    const Protocol &head = PLC_driver.sendQueue.first();
    if (head.var.station == 0 && length == 0)
        return ReplyWithoutData;  // a broadcast is answered by silence
    if (length < kCrcBytes || length > reply->size())
        return ReplyBad;
    if (!CrcMatches(*reply, length) || !AnswersRequest(*reply, length, head.frame))
        return ReplyBad;
    if (head.var.rwMode == 0)
        return ReplyWithData;
    if (head.var.rwMode == 1)
        return ReplyWithoutData;
    return ReplyBad;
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
