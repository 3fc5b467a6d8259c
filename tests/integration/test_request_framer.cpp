// ln-sim's framer on its own, on times a test sets: a request of a known
// function ends at its length whatever pauses lie inside it, one of unknown
// length ends at a pause, and an unfinished one gives way to a whole request
// after a pause or is dropped once nothing has come for the give-up time.
#include "modbus_frame.h"
#include "request_framer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Read one holding register at 0x0207 of station 1: 8 bytes with its CRC.
const Bytes kRead = lnserial::WithCrc(Bytes{ 1, 0x03, 0x02, 0x07, 0, 1 });
// Write two registers: 9 bytes of header and count, 4 of data: 13 in all.
const Bytes kWrite = lnserial::WithCrc(Bytes{ 1, 0x10, 0x02, 0x07, 0, 2, 4, 1, 2, 3, 4 });

struct Feed
{
    lnsim::RequestFramer framer{ milliseconds(2), milliseconds(1000) };
    lnsim::Clock::time_point t = lnsim::Clock::time_point() + std::chrono::hours(1);
    long dropped = 0;
    void add(const Bytes &b, size_t from, size_t to, int afterMs)
    {
        t += milliseconds(afterMs);
        framer.add(b.data() + from, to - from, t);
    }
    std::vector<Bytes> take(int afterMs = 0)
    {
        std::vector<Bytes> out;
        Bytes r;
        while (framer.next(t + milliseconds(afterMs), &r, &dropped))
            out.push_back(r);
        return out;
    }
};

} // namespace

TEST(RequestFramer, AKnownFunctionEndsAtItsLengthWhateverThePauses)
{
    Feed f;
    f.add(kWrite, 0, 3, 0);
    f.add(kWrite, 3, 7, 50);  // the byte count after a pause of 50 ms
    EXPECT_TRUE(f.take(100).empty()) << "six bytes short, however long the wait";
    f.add(kWrite, 7, 13, 50);
    EXPECT_EQ(f.take(), std::vector<Bytes>({ kWrite }));
    // Two requests in one piece are two.
    Bytes two = kRead;
    two.insert(two.end(), kRead.begin(), kRead.end());
    f.add(two, 0, two.size(), 10);
    EXPECT_EQ(f.take(), std::vector<Bytes>({ kRead, kRead }));
    EXPECT_EQ(f.dropped, 0);
}

TEST(RequestFramer, AnUnknownFunctionEndsAtAPause)
{
    Feed f;
    const Bytes odd = lnserial::WithCrc(Bytes{ 1, 0x2B, 0x0E, 1, 0 });
    f.add(odd, 0, odd.size(), 0);
    EXPECT_TRUE(f.take(1).empty()) << "1 ms is no pause yet";
    EXPECT_EQ(f.take(2), std::vector<Bytes>({ odd }));
}

TEST(RequestFramer, AnUnfinishedRequestGivesWayOrIsDropped)
{
    Feed f;
    f.add(kRead, 0, 5, 0);
    f.add(kRead, 0, kRead.size(), 30);  // the host's retry after a pause
    EXPECT_EQ(f.take(), std::vector<Bytes>({ kRead }));
    EXPECT_EQ(f.dropped, 1);
    // Cut off before the length is known or after: a whole request after a
    // pause is taken as soon as it is there.
    for (size_t cut : { 1u, 3u, 7u }) {
        f.add(kWrite, 0, cut, 30);
        f.add(kRead, 0, kRead.size(), 30);
        EXPECT_EQ(f.take(), std::vector<Bytes>({ kRead })) << "cut after " << cut;
    }
    EXPECT_EQ(f.dropped, 4);
    f.add(kRead, 0, 4, 30);
    EXPECT_TRUE(f.take(999).empty());
    EXPECT_TRUE(f.take(1000).empty()) << "dropped at the give-up time";
    EXPECT_EQ(f.dropped, 5);
    EXPECT_TRUE(f.framer.empty());
}

// A loaded host may read a cut-off piece and the retry behind it at once, so
// that no pause is seen between them: the retry is still found and answered.
TEST(RequestFramer, ARetryReadTogetherWithTheCutOffPieceIsFound)
{
    for (size_t cut : { 1u, 5u, 7u }) {
        Feed f;
        Bytes both(kRead.begin(), kRead.begin() + static_cast<long>(cut));
        both.insert(both.end(), kRead.begin(), kRead.end());
        f.add(both, 0, both.size(), 0);
        EXPECT_EQ(f.take(), std::vector<Bytes>({ kRead })) << "cut after " << cut;
        EXPECT_EQ(f.dropped, 1) << "cut after " << cut;
    }
}

// The host's retry after a cut piece may itself come in two pieces: what
// stands before it goes by the CRC, and the retry is answered whole.
TEST(RequestFramer, ARetryInTwoPiecesAfterACutPieceIsAnswered)
{
    Feed f;
    f.add(kRead, 0, 5, 0);
    f.add(kRead, 0, 4, 30);  // half the retry
    EXPECT_TRUE(f.take().empty());
    f.add(kRead, 4, kRead.size(), 30);
    EXPECT_EQ(f.take(), std::vector<Bytes>({ kRead }));
    EXPECT_EQ(f.dropped, 1);
}

// A write's data may look like the start of a read after a pause inside the
// write; only a sound CRC makes such a tail a request of its own.
TEST(RequestFramer, AWritesTailThatLooksLikeAReadIsPartOfTheWrite)
{
    const Bytes write = lnserial::WithCrc(Bytes{ 1, 0x10, 0x02, 0x07, 0, 4, 8, 1, 0x03, 0x02, 0x07, 0, 1, 0xAA, 0xBB });
    Feed f;
    f.add(write, 0, 7, 0);
    f.add(write, 7, 15, 30);  // the data: a read's header and two bytes
    EXPECT_TRUE(f.take().empty());
    f.add(write, 15, write.size(), 0);
    EXPECT_EQ(f.take(), std::vector<Bytes>({ write }));
    EXPECT_EQ(f.dropped, 0);
}
