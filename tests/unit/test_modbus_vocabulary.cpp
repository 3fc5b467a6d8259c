// The lengths of requests and replies, against frames counted byte by byte.
#include "modbus_rtu.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The bytes are the start of a frame without its CRC, while the expected length includes it. Where
// a length is told from the first bytes, 0 means more are needed and -1 that none can be given.
struct LengthCase
{
    const char *what;
    std::vector<unsigned char> bytes;
    int expected;
};

// Each expected figure is the frame counted out: station, function, fields, data, CRC.
TEST(ModbusVocabulary, ReplyLengthFollowsTheRequest)
{
    // A read's reply is 3 bytes of header, the data and 2 of CRC. Bits round up to whole bytes: 10
    // coils take 2, so 3 + 2 + 2 = 7, and 125 registers take 250, so 255. Replies to writes are 8
    // bytes whatever the quantity.
    const LengthCase cases[] = {
        { "10 coils: 2 data bytes", { 1, 0x01, 0x06, 0x00, 0x00, 0x0A }, 7 },
        { "8 coils: 1 data byte", { 1, 0x01, 0x06, 0x00, 0x00, 0x08 }, 6 },
        { "2000 discrete inputs: 250 data bytes", { 1, 0x02, 0x00, 0x00, 0x07, 0xD0 }, 255 },
        { "125 registers: 250 data bytes", { 1, 0x03, 0x02, 0x00, 0x00, 0x7D }, 255 },
        { "3 input registers", { 1, 0x04, 0x00, 0x00, 0x00, 0x03 }, 11 },
        { "single coil echoed", { 1, 0x05, 0x06, 0x00, 0xFF, 0x00 }, 8 },
        { "single register echoed", { 1, 0x06, 0x02, 0x00, 0x12, 0x34 }, 8 },
        { "multiple coils: address and quantity", { 1, 0x0F, 0x06, 0x00, 0x00, 0x0A, 2, 0xFF, 0x03 }, 8 },
        { "multiple registers: address and quantity", { 1, 0x10, 0x02, 0x00, 0x00, 0x02, 4, 0, 1, 0, 2 }, 8 },
        { "a broadcast has no reply", { 0, 0x06, 0x02, 0x00, 0x12, 0x34 }, -1 },
        { "an unknown function", { 1, 0x07, 0x00, 0x00, 0x00, 0x01 }, -1 },
        { "too short to tell", { 1, 0x03, 0x00, 0x00, 0x00 }, -1 },
    };
    for (const LengthCase &c : cases)
        EXPECT_EQ(lnmodbus::ReplyLengthForRequest(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected)
            << c.what;
}

TEST(ModbusVocabulary, ReplyLengthFromItsFirstBytes)
{
    // Only reads need the third byte: 3 + 4 + 2 = 9. An exception is known by the high bit of the
    // function and is 5 bytes long, even for a function that is otherwise unknown.
    const LengthCase cases[] = {
        { "one byte tells nothing", { 1 }, 0 },
        { "a read needs its byte count", { 1, 0x03 }, 0 },
        { "read of 4 data bytes", { 1, 0x03, 4 }, 9 },
        { "read of coils, 1 data byte", { 1, 0x01, 1 }, 6 },
        { "a write's echo", { 1, 0x10 }, 8 },
        { "an exception, whatever its function", { 1, 0x83 }, 5 },
        { "an exception of a function nobody has", { 1, 0xC1 }, 5 },
        { "neither a function nor an exception", { 1, 0x2B }, -1 },
    };
    for (const LengthCase &c : cases)
        EXPECT_EQ(lnmodbus::ReplyLengthFromHeader(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected)
            << c.what;
}

TEST(ModbusVocabulary, RequestLengthFromItsFirstBytes)
{
    // The byte count of a multiple write is its seventh byte, so six bytes still give 0. With it
    // the length is 7 + count + 2: 4 data bytes make 13, 2 make 11.
    const LengthCase cases[] = {
        { "one byte tells nothing", { 1 }, 0 },
        { "a read is fixed", { 1, 0x03 }, 8 },
        { "a single write is fixed", { 1, 0x05 }, 8 },
        { "a multiple write needs its byte count", { 1, 0x10, 0, 0, 0, 2 }, 0 },
        { "two registers: 4 data bytes", { 1, 0x10, 0, 0, 0, 2, 4 }, 13 },
        { "ten coils: 2 data bytes", { 1, 0x0F, 0, 0, 0, 10, 2 }, 11 },
        { "an unknown function", { 1, 0x2B }, -1 },
        { "an exception is no request", { 1, 0x83 }, -1 },
    };
    for (const LengthCase &c : cases)
        EXPECT_EQ(lnmodbus::RequestLength(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected) << c.what;
}

TEST(ModbusVocabulary, ReadsAndWritesAreTold)
{
    // Both questions are asked of each function, so the two groups cannot overlap.
    for (int f : { 0x01, 0x02, 0x03, 0x04 }) {
        EXPECT_TRUE(lnmodbus::IsReadFunction(f)) << f;
        EXPECT_FALSE(lnmodbus::IsWriteFunction(f)) << f;
    }
    for (int f : { 0x05, 0x06, 0x0F, 0x10 }) {
        EXPECT_TRUE(lnmodbus::IsWriteFunction(f)) << f;
        EXPECT_FALSE(lnmodbus::IsReadFunction(f)) << f;
    }
    // 0x81, 0x83 and 0x90 are known functions with the exception bit set; they must not pass as
    // functions themselves.
    for (int f : { 0x00, 0x07, 0x11, 0x17, 0x2B, 0x81, 0x83, 0x90 })
        EXPECT_FALSE(lnmodbus::IsKnownFunction(f)) << f;
    // Station 0 is the broadcast address, which no single station answers to; 1 and 247 are the
    // ends of the valid range.
    EXPECT_FALSE(lnmodbus::IsStation(0));
    EXPECT_TRUE(lnmodbus::IsStation(1));
    EXPECT_TRUE(lnmodbus::IsStation(247));
    EXPECT_FALSE(lnmodbus::IsStation(248));
}

} // namespace
