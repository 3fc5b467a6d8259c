/*
 * Picks the reply to one request out of a byte stream that may also hold noise and frames
 * answering other requests. After a reset, each feed appends bytes and settles the buffer: bytes
 * are dropped from the front until the station and function there fit the request. From then on
 * nothing is dropped, and only the length decides when the reply is complete.
 */
#include "reply_framer.h"

namespace lnpoll {

namespace {

const int kHeaderBytes = 3;  // station, function, byte count (or address high)
const int kWriteReplyLength = 8;
const int kReadReplyOverhead = 5;  // station, function, byte count, CRC

int Byte(const char *b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

} // namespace

// The whole frame's length, 0 while more bytes are needed, -1 for an unknown function. A read
// reply starting 01 03 02 gives 5 + 2 = 7.
int ReplyLengthFromHeader(const char *bytes, int size)
{
    if (size < 2)
        return 0;
    const int function = Byte(bytes, 1);
    if (function & 0x80)
        return kExceptionReplyLength;
    switch (function) {
    case 0x01: case 0x02: case 0x03: case 0x04:
        return size < kHeaderBytes ? 0 : kReadReplyOverhead + Byte(bytes, 2);
    case 0x05: case 0x06: case 0x0F: case 0x10:
        return kWriteReplyLength;
    default:
        return -1;
    }
}

void ReplyFramer::reset(const QByteArray &request, int expected)
{
    request_ = request;
    expected_ = expected;
    buffer_.resize(0);
    started_ = complete_ = false;
    foreign_ = dropped_ = 0;
}

void ReplyFramer::feed(const char *bytes, int size)
{
    buffer_.append(bytes, size);
    settle();
}

void ReplyFramer::silence()
{
    // A frame still short after a silence will not be finished. With request 01 03, the bytes FF
    // 01 03 look like a frame of 8 and wait; dropping FF here lets 01 03 lead.
    while (!started_ && !buffer_.isEmpty()) {
        buffer_.remove(0, 1);
        ++dropped_;
        settle();
    }
}

bool ReplyFramer::leadsWithReply() const
{
    if (request_.size() < 2)
        return true;
    if (buffer_.size() >= 1 && buffer_[0] != request_[0])
        return false;
    // The mask lets exception 83 answer request 03.
    return buffer_.size() < 2 || (Byte(buffer_.constData(), 1) & 0x7F) == Byte(request_.constData(), 1);
}

// Drops whole frames that answer some other request, so the reply can lead.
void ReplyFramer::settle()
{
    while (!started_ && buffer_.size() >= 2) {
        if (leadsWithReply()) {
            started_ = true;
            break;
        }
        const int length = ReplyLengthFromHeader(buffer_.constData(), buffer_.size());
        if (length == 0 || (length > 0 && buffer_.size() < length))
            return;  // a frame of another request, still coming
        // Only a good CRC proves a foreign frame; otherwise one byte goes, since the reply may
        // start inside.
        if (length > 0 && lnserial::CrcGood(buffer_.constData(), static_cast<size_t>(length))) {
            buffer_.remove(0, length);
            ++foreign_;
            continue;
        }
        buffer_.remove(0, 1);  // noise: find the next frame's start
        ++dropped_;
    }
    if (!started_ && request_.size() < 2 && !buffer_.isEmpty())
        started_ = true;
    if (!started_)
        return;
    const bool exception = buffer_.size() >= 2 && (Byte(buffer_.constData(), 1) & 0x80);
    // Judged by size alone; the CRC is not checked here.
    complete_ = (expected_ > 0 && buffer_.size() >= expected_)
        || (exception && request_.size() >= 2 && buffer_.size() >= kExceptionReplyLength);
}

int ReplyFramer::replyEnd() const
{
    if (!started_)
        return 0;
    const bool exception = request_.size() >= 2 && buffer_.size() >= 2 && (Byte(buffer_.constData(), 1) & 0x80);
    // An incomplete reply, or a negative expected length, ends where the buffer does.
    int end = exception ? kExceptionReplyLength : expected_;
    if (end < 0 || end > buffer_.size())
        end = buffer_.size();
    return end;
}

} // namespace lnpoll
