// The CRC of the tools and tests against the driver's own routine, and both
// against worked figures: CRC-16 from 0xFFFF with the reflected polynomial
// 0xA001, sent low byte first, so that 01 03 00 00 00 01 ends in 84 0A.
#include "crc16.h"
#include "modbus_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Worked
{
    std::vector<uint8_t> body;
    uint8_t low, high;  // as they go on the wire
};

const Worked kWorked[] = {
    { { 0x01, 0x03, 0x00, 0x00, 0x00, 0x01 }, 0x84, 0x0A },
    { { 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A }, 0xC5, 0xCD },
    { { 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03 }, 0x76, 0x87 },
    { { 0x02, 0x07 }, 0x41, 0x12 },
    { {}, 0xFF, 0xFF },  // nothing fed: the initial value, not inverted
};

TEST(FrameCheck, BothCrcRoutinesGiveTheWorkedFigures)
{
    for (const Worked &w : kWorked) {
        const uint16_t expected = static_cast<uint16_t>(w.low | (w.high << 8));
        const char *data = reinterpret_cast<const char *>(w.body.data());
        const int size = static_cast<int>(w.body.size());
        EXPECT_EQ(lnserial::ModbusCrc(w.body.data(), w.body.size()), expected) << size;
        EXPECT_EQ(ModbusCrc16(data, size), expected) << size;

        const std::vector<uint8_t> framed = lnserial::WithCrc(w.body);
        ASSERT_EQ(framed.size(), w.body.size() + 2);
        EXPECT_EQ(framed[framed.size() - 2], w.low);
        EXPECT_EQ(framed[framed.size() - 1], w.high);
    }
}

// Every byte value in every position the driver's table-driven routine can
// meet, against the bitwise one: a wrong table entry shows up here.
TEST(FrameCheck, TheDriversRoutineAgreesWithTheToolsOnEveryByte)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    for (size_t n = 0; n <= bytes.size(); ++n)
        ASSERT_EQ(ModbusCrc16(bytes.data(), static_cast<int>(n)), lnserial::ModbusCrc(bytes.data(), n)) << n;
}

TEST(FrameCheck, AGoodCrcIsTheOneAppendedAndNothingShorterThanAFramePasses)
{
    const std::string frame = lnserial::WithCrc(std::string("\x01\x03\x02\x12\x34", 5));
    EXPECT_TRUE(lnserial::CrcGood(frame.data(), frame.size()));
    for (size_t i = 0; i < frame.size(); ++i) {
        std::string damaged = frame;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(lnserial::CrcGood(damaged.data(), damaged.size())) << i;
    }
    EXPECT_FALSE(lnserial::CrcGood(frame.data(), frame.size() - 1));

    // Station and CRC alone would pass the arithmetic; they are no frame.
    const std::string three = lnserial::WithCrc(std::string("\x01", 1));
    EXPECT_FALSE(lnserial::CrcGood(three.data(), three.size()));
    const std::string four = lnserial::WithCrc(std::string("\x01\x83", 2));
    EXPECT_TRUE(lnserial::CrcGood(four.data(), four.size()));
    EXPECT_FALSE(lnserial::CrcGood(nullptr, 0));
}

} // namespace
