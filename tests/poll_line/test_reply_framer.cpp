// What the host takes for the reply to its request, from what the line
// brings: the reply itself, and the things that only look like one.
#include "frames.h"
#include "poll_engine.h"
#include "reply_framer.h"

#include <gtest/gtest.h>

#include <initializer_list>

using lnpoll::ReplyFramer;
using lnserial::WithCrc;

namespace {


struct Case
{
    const char *what;
    QByteArray line;       // everything that came, in order
    QByteArray reply;      // what the host takes for the reply
    bool complete;
    int foreign;
    int trailing;
};

} // namespace

TEST(ReplyFramer, TakesTheReplyAndSetsAsideWhatAnswersAnotherRequest)
{
    const QByteArray station2 = WithCrc(Bytes({ 2, 0x03, 4, 9, 9, 9, 9 }));
    const QByteArray otherFunction = WithCrc(Bytes({ 1, 0x01, 4, 0xFF, 0xFF, 0xFF, 0xFF }));
    const QByteArray writeAck = WithCrc(Bytes({ 1, 0x06, 0x02, 0x00, 0, 7 }));
    const QByteArray exception = WithCrc(Bytes({ 1, 0x83, 0x02 }));
    const QByteArray otherException = WithCrc(Bytes({ 3, 0x83, 0x02 }));
    // This station and function, but four registers: another block's answer.
    const QByteArray longer = WithCrc(Bytes({ 1, 0x03, 8, 1, 2, 3, 4, 5, 6, 7, 8 }));
    // Ours, its byte count hit by noise: its header now says 13 bytes.
    QByteArray countHit = kReadReply;
    countHit[2] = 8;
    const Case cases[] = {
        { "the reply alone", kReadReply, kReadReply, true, 0, 0 },
        { "another station's late reply first", station2 + kReadReply, kReadReply, true, 1, 0 },
        { "a late reply of another function first", otherFunction + kReadReply, kReadReply, true, 1, 0 },
        { "a late write acknowledgement first", writeAck + kReadReply, kReadReply, true, 1, 0 },
        { "another station's exception first", otherException + kReadReply, kReadReply, true, 1, 0 },
        { "an exception reply ends at 5 bytes", exception + kReadReply, exception, true, 0, kReadReplyLength },
        { "what follows the reply is not part of it", kReadReply + Bytes({ 0, 0 }), kReadReply, true, 0, 2 },
        { "a noise byte before the reply", Bytes({ 0xF7 }) + kReadReply, kReadReply, true, 0, 0 },
        { "a short reply is not complete", kReadReply.left(6), kReadReply.left(6), false, 0, 0 },
        { "only another station's reply", station2, QByteArray(), false, 1, 0 },
        { "a sound answer of another length first", longer + kReadReply, kReadReply, true, 1, 0 },
        { "ours with a garbled length is ours", countHit + Bytes({ 0, 0, 0, 0 }), countHit, true, 0, 4 },
    };
    for (const Case &c : cases) {
        // Whole, and byte by byte as a slow line brings it: the same outcome.
        for (int chunk : { c.line.size(), 1 }) {
            ReplyFramer f;
            f.reset(kRead, kReadReplyLength);
            for (int at = 0; at < c.line.size(); at += chunk)
                f.feed(c.line.constData() + at, std::min(chunk, c.line.size() - at));
            EXPECT_EQ(f.reply(), c.reply) << c.what << ", chunks of " << chunk;
            EXPECT_EQ(f.complete(), c.complete) << c.what << ", chunks of " << chunk;
            EXPECT_EQ(f.foreignFrames(), c.foreign) << c.what << ", chunks of " << chunk;
            EXPECT_EQ(f.trailing(), c.trailing) << c.what << ", chunks of " << chunk;
        }
    }
}

TEST(ReplyFramer, AfterASilenceLooksPastBytesThatStartNoReply)
{
    // A damaged frame of another station waits for bytes that never come;
    // the silence after it lets the reply behind it lead.
    const QByteArray broken = WithCrc(Bytes({ 2, 0x03, 4, 9, 9, 9, 9 })).left(5);
    ReplyFramer f;
    f.reset(kRead, kReadReplyLength);
    f.feed(broken.constData(), broken.size());
    EXPECT_FALSE(f.started());
    EXPECT_EQ(f.pending(), broken.size());
    f.silence();
    f.feed(kReadReply.constData(), kReadReply.size());
    EXPECT_TRUE(f.complete());
    EXPECT_EQ(f.reply(), kReadReply);
}

TEST(ReplyFramer, TheEchoOfAWriteReadsAsItsAcknowledgement)
{
    // Why an echoing line must have its copies taken away before the reply:
    // a write's acknowledgement repeats the request byte for byte.
    const QByteArray write = WithCrc(Bytes({ 1, 0x06, 0x02, 0x00, 0, 7 }));
    ReplyFramer f;
    f.reset(write, 8);
    f.feed(write.constData(), write.size());
    EXPECT_TRUE(f.complete());
    EXPECT_EQ(f.reply(), write);
}

TEST(ReplyFramer, HeaderLengths)
{
    struct Header
    {
        QByteArray bytes;
        int length;
    };
    const Header headers[] = {
        { Bytes({ 1 }), 0 },
        { Bytes({ 1, 0x03 }), 0 },
        { Bytes({ 1, 0x03, 250 }), 255 },
        { Bytes({ 1, 0x01, 2 }), 7 },
        { Bytes({ 1, 0x05 }), 8 },
        { Bytes({ 1, 0x10 }), 8 },
        { Bytes({ 1, 0x90 }), 5 },
        { Bytes({ 1, 0x2B }), -1 },
    };
    for (const Header &h : headers)
        EXPECT_EQ(lnpoll::ReplyLengthFromHeader(h.bytes.constData(), h.bytes.size()), h.length) << lnpoll::Hex(h.bytes);
}

// Why a failed exchange failed, from the bytes that came: worked out from
// the frames, not from the framer.
TEST(ReplyFramer, CausesOfFailure)
{
    QByteArray badCrc = kReadReply;
    badCrc[3] = static_cast<char>(badCrc[3] ^ 0x01);
    const QByteArray exception = lnserial::WithCrc(Bytes({ 1, 0x83, 0x02 }));
    const QByteArray otherStation = lnserial::WithCrc(Bytes({ 2, 0x03, 4, 0x12, 0x34, 0x56, 0x78 }));
    struct Case
    {
        const char *name;
        QByteArray reply;
        lnpoll::Cause cause;
    } cases[] = {
        { "nothing came", QByteArray(), lnpoll::Cause::NoReply },
        { "two bytes short", kReadReply.left(7), lnpoll::Cause::Length },
        { "a byte too many", kReadReply + Bytes({ 0 }), lnpoll::Cause::Length },
        { "a bit flipped", badCrc, lnpoll::Cause::Crc },
        { "refused", exception, lnpoll::Cause::Exception },
        { "another station's answer", otherStation, lnpoll::Cause::Station },
    };
    for (const Case &c : cases)
        EXPECT_EQ(lnpoll::ClassifyFailure(kRead, kReadReplyLength, c.reply, lnpoll::Cause::None, 0), c.cause) << c.name;
}
