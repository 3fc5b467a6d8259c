// The log's analysis on a made-up line at 9600 8E1 (11 bits, 1145833 ns a
// character): frames, the silence before them, bus time, glued frames.
#include "line_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

lnserial::LineFormat Format9600()
{
    lnserial::LineFormat f;
    f.baud = 9600;
    return f;
}

// `count` bytes in a row, a character apart, the first due at `at` characters.
void Burst(std::vector<lnline::LoggedByte> *log, char dir, double at, int count)
{
    const double charNs = static_cast<double>(lnserial::CharacterNs(Format9600()));
    for (int i = 0; i < count; ++i)
        log->push_back({ static_cast<int64_t>((at + i) * charNs), dir, static_cast<uint8_t>(i), "" });
}

TEST(Log, SplitsFramesAndMeasuresTheSilenceBeforeEach)
{
    std::vector<lnline::LoggedByte> log;
    Burst(&log, 'M', 1, 8);        // request: bytes due at 1..8
    Burst(&log, 'E', 1, 8);        // its echo is no wire traffic
    Burst(&log, 'S', 13, 7);       // reply after 4 characters of turnaround
    Burst(&log, 'M', 23.6, 8);     // next request after 3.6 characters
    Burst(&log, 'M', 33.6, 8);     // a retry glued on after 2 characters
    Burst(&log, 'S', 43.6, 2);     // a reply broken by a pause of 2 characters...
    Burst(&log, 'S', 47.6, 3);     // ...is two frames
    const auto frames = lnline::SplitFrames(log, Format9600());

    ASSERT_EQ(frames.size(), 6u);
    const char dirs[] = { 'M', 'S', 'M', 'M', 'S', 'S' };
    const size_t sizes[] = { 8, 7, 8, 8, 2, 3 };
    const double silences[] = { INFINITY, 4, 3.6, 2, 2, 2 };
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].dir, dirs[i]);
        EXPECT_EQ(frames[i].bytes.size(), sizes[i]);
        if (std::isinf(silences[i]))
            EXPECT_TRUE(std::isinf(frames[i].silenceBeforeChars));
        else
            EXPECT_NEAR(frames[i].silenceBeforeChars, silences[i], 1e-3);
    }
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>({ 0, 1, 2, 3, 4, 5, 6, 7 }));
    EXPECT_NEAR(lnline::MinMasterSilenceChars(frames), 2, 1e-3);
    EXPECT_EQ(lnline::GluedFrames(frames), 1);
    // 36 bytes of 11 bits (start, 8 data, parity, stop) at 9600 baud:
    // 396 / 9600 s = 41.25 ms; a character is 1145833 ns whole, 1/3 ns short.
    EXPECT_LE(std::llabs(lnline::BusTimeNs(frames, Format9600()) - 41250000), 36);
    const auto turnarounds = lnline::TurnaroundsNs(frames, Format9600());
    ASSERT_EQ(turnarounds.size(), 2u);
    EXPECT_LE(std::llabs(turnarounds[0] - 4 * lnserial::CharacterNs(Format9600())), 2);
}

TEST(Log, ReadsBytesInTimeOrderWithTheirMarksAndEventsApart)
{
    TempDir dir;
    const std::string path = dir / "line.log";
    {
        lnline::LogWriter w;
        std::string error;
        ASSERT_TRUE(w.open(path, &error)) << error;
        w.event(0, "start");
        w.byte(3000, 'S', 0x5a, "garbled");
        w.byte(1000, 'M', 0x01, "");
        w.event(2000, "pull");
        w.byte(4000, 'E', 0xff, "dropped");
    }
    const auto bytes = lnline::ReadLog(path);
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0].ns, 1000);
    EXPECT_EQ(bytes[0].dir, 'M');
    EXPECT_EQ(bytes[0].byte, 0x01);
    EXPECT_EQ(bytes[0].mark, "");
    EXPECT_EQ(bytes[1].byte, 0x5a);
    EXPECT_EQ(bytes[1].mark, "garbled");
    EXPECT_EQ(bytes[2].mark, "dropped");
    const auto events = lnline::ReadEvents(path);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].ns, 2000);
    EXPECT_EQ(events[1].text, "pull");
}

} // namespace
