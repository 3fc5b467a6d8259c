// Character and silence times held against figures worked out by hand from
// the bits on the wire (start, data, parity, stop), not by the functions
// that produce them.
#include "line_format.h"
#include "rtu_line.h"

#include <gtest/gtest.h>

namespace {

struct Timing
{
    int baud, dataBits;
    char parity;
    int stopBits;
    int64_t charNs;     // one character
    int64_t silenceNs;  // between frames: 3.5 characters, 1.75 ms above 19200
    int64_t gapNs;      // inside a frame: 1.5 characters, 0.75 ms above 19200
};

const Timing kTimings[] = {
    // 11 bits: 11e9 / 9600 = 1145833.3; 3.5 and 1.5 of it.
    { 9600, 8, 'E', 1, 1145833, 4010416, 1718750 },
    // 11 bits at 19200: 572916.7; still 3.5 characters, not the fixed figure.
    { 19200, 8, 'E', 1, 572916, 2005208, 859375 },
    // 10 bits at 19200 (no parity).
    { 19200, 8, 'N', 1, 520833, 1822916, 781250 },
    // 11 bits: 8N2 has no parity but two stops.
    { 9600, 8, 'N', 2, 1145833, 4010416, 1718750 },
    // 10 bits: 7E1.
    { 9600, 7, 'E', 1, 1041666, 3645833, 1562500 },
    // Above 19200 the fixed figures.
    { 38400, 8, 'E', 1, 286458, 1750000, 750000 },
    { 115200, 8, 'E', 1, 95486, 1750000, 750000 },
};

TEST(LineTiming, CharacterSilenceAndGapAgainstFiguresFromTheBits)
{
    for (const Timing &t : kTimings) {
        lnserial::LineFormat f;
        f.baud = t.baud;
        f.dataBits = t.dataBits;
        f.parity = t.parity;
        f.stopBits = t.stopBits;
        const std::string what = std::to_string(t.baud) + " " + std::to_string(t.dataBits) + t.parity
            + std::to_string(t.stopBits);
        EXPECT_EQ(lnserial::CharacterNs(f), t.charNs) << what;
        EXPECT_EQ(lnserial::FrameSilenceNs(f), t.silenceNs) << what;
        EXPECT_EQ(lnserial::InterCharacterNs(f), t.gapNs) << what;
    }
}

TEST(LineTiming, AByteTimeoutBelowTheGapInsideAFrameIsRaisedToIt)
{
    lnpoll::LineSettings s;
    s.format.baud = 9600;
    s.byteTimeoutUs = 0;
    EXPECT_EQ(lnpoll::RtuTiming::Of(s).byteTimeoutNs, 1718750);  // 1.5 characters of 8E1 at 9600
    s.byteTimeoutUs = 5000;
    EXPECT_EQ(lnpoll::RtuTiming::Of(s).byteTimeoutNs, 5000000);
}

} // namespace
