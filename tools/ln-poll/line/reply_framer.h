// Lifting the answer to one request out of what arrives on the line. RTU
// carries no transaction number, so the reply is known only by its station
// and function bytes and its length; anything else (a late answer of another
// station, noise) is set aside and counted, and listening goes on.
#ifndef LN_POLL_REPLY_FRAMER_H
#define LN_POLL_REPLY_FRAMER_H

#include "modbus_frame.h"

#include <QByteArray>

namespace lnpoll {

// The length of the frame that starts at bytes, read from its header:
// 0 while too few bytes have come to tell, -1 when the header is no reply
// this line carries.
int ReplyLengthFromHeader(const char *bytes, int size);

// Why an exchange failed, from what came back: the driver's codes tell only
// a failed check, no reply or a wrong length.
enum class Cause {
    None,
    NoReply,    // nothing came
    Noise,      // bytes came, none started a frame
    Station,    // a whole frame of another station
    Function,   // a whole frame of another function
    ByteCount,  // a whole frame of this station and function, of another length
    Length,     // the reply came short (or long)
    Crc,
    WriteEcho,  // a write's acknowledgement names another address or value
    Exception,  // the controller refused the request, with a code
    Other,      // the driver refused what looks right
};
const char *CauseName(Cause c);
// request empty: raw exchanges, nothing to tell.
Cause ClassifyFailure(const QByteArray &request, int expected, const QByteArray &reply, Cause foreign, int dropped);

class ReplyFramer
{
public:
    // request empty: any bytes are the reply (raw exchanges).
    // expected: the awaited length, or -1 for any.
    void reset(const QByteArray &request, int expected);

    void feed(const char *bytes, int size);
    // The line stayed silent for the byte timeout: bytes that start no
    // reply are dropped one at a time until a reply's header leads.
    void silence();
    // The reply found is set aside (a copy of the request, say); what came
    // after it is framed afresh, the counts of what was set aside kept.
    void dropReply();

    // The reply's header has come (station and function match).
    bool started() const { return started_; }
    // It has its awaited length, or is an exception reply.
    bool complete() const { return complete_; }
    // The reply as far as it came; what followed it is in trailing().
    QByteArray reply() const { return buffer_.left(replyEnd()); }
    int replySize() const { return replyEnd(); }
    // Bytes held that start no reply yet (a frame of another request coming).
    int pending() const { return started_ ? 0 : buffer_.size(); }
    int trailing() const { return buffer_.size() - replyEnd(); }
    int foreignFrames() const { return foreign_; }
    // Of the frames set aside, what told the last one from the reply.
    Cause foreignCause() const { return foreignCause_; }
    int droppedBytes() const { return dropped_; }

private:
    void settle();
    bool leadsWithReply() const;
    Cause setAside(int length);
    int replyEnd() const;

    QByteArray request_;
    int expected_ = -1;
    QByteArray buffer_;
    bool started_ = false;
    bool complete_ = false;
    int foreign_ = 0;
    Cause foreignCause_ = Cause::None;
    int dropped_ = 0;
};

} // namespace lnpoll

#endif
