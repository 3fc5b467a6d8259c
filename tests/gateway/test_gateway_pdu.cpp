// The gateway's reading of the bytes: where frames end in a stream however
// it is cut, which frames break MBAP, what each request means in the
// controller's areas, the bytes of the replies, and the argument of
// --serve. Expected figures are worked by hand from the area table
// (docs/reference/areas.md).
#include "gateway_pdu.h"
#include "modbus_tcp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using lngateway::Frame;
using lngateway::PeekFrame;
using Bytes = std::vector<uint8_t>;

namespace {

// An MBAP frame around a PDU, its length field computed by hand here.
Bytes Mbap(int transaction, int unit, const Bytes &pdu, int protocol = 0)
{
    const int length = static_cast<int>(pdu.size()) + 1;
    // clang-format off
    const uint8_t header[] = { static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                               static_cast<uint8_t>(protocol >> 8),    static_cast<uint8_t>(protocol),
                               static_cast<uint8_t>(length >> 8),      static_cast<uint8_t>(length),
                               static_cast<uint8_t>(unit) };
    // clang-format on
    // Sized once and copied into: GCC 12 at -O2 takes the growth path of
    // insert() on a 7-byte vector for a write past its end (-Warray-bounds).
    Bytes b(sizeof header + pdu.size());
    std::copy(header, header + sizeof header, b.begin());
    std::copy(pdu.begin(), pdu.end(), b.begin() + sizeof header);
    return b;
}

// Takes every whole frame off the front of `buffer`, as the server does.
std::vector<Bytes> Drain(Bytes *buffer)
{
    std::vector<Bytes> frames;
    for (;;) {
        size_t length = 0;
        std::string why;
        const Frame f = PeekFrame(buffer->data(), buffer->size(), &length, &why);
        if (f != Frame::Whole) {
            // Whatever is left, even an empty buffer, must read as Partial. A broken frame fails
            // the test here and ends the loop, since there is no length to step over it by.
            EXPECT_EQ(Frame::Partial, f) << why;
            return frames;
        }
        // length covers the header as well as the PDU, so the copy is a complete frame. It is
        // taken before the erase, which moves the next frame to the front.
        frames.emplace_back(buffer->begin(), buffer->begin() + static_cast<long>(length));
        buffer->erase(buffer->begin(), buffer->begin() + static_cast<long>(length));
    }
}

lngateway::Target MapPdu(const Bytes &pdu)
{
    const Bytes frame = Mbap(1, 1, pdu);
    lngateway::ClientRequest r;
    lngateway::Decode(frame.data(), frame.size(), &r);
    return lngateway::Map(r);
}

} // namespace

TEST(GatewayFrames, AStreamCutAnywhereGivesTheSameFrames)
{
    // The frames are 12, 17, 11 and 15 bytes, 55 together. Function 0x2B has no layout the test
    // expects the controller to know, so its end can come from the length field alone.
    const std::vector<Bytes> sent = {
        Mbap(0x0102, 1, { 0x03, 0x02, 0x00, 0x00, 0x0A }),                          // read V 0..9
        Mbap(0x0103, 2, { 0x10, 0x02, 0x05, 0x00, 0x02, 0x04, 0x12, 0x34, 0xAB, 0xCD }),  // write V 5, 6
        Mbap(0x0104, 1, { 0x2B, 0x0E, 0x01, 0x00 }),                                 // a function the controller lacks
        Mbap(0x0105, 1, { 0x0F, 0x06, 0x00, 0x00, 0x0A, 0x02, 0xFF, 0x03 }),        // write Y 0..9
    };
    Bytes stream;
    for (const Bytes &f : sent)
        stream.insert(stream.end(), f.begin(), f.end());
    // Every chunk size cuts the stream at every byte somewhere; 1 cuts it at all of them.
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        Bytes buffer;
        std::vector<Bytes> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The last piece is usually shorter than the chunk, hence the min. A piece may end
            // inside a header or hold several frames, so the buffer keeps its rest between rounds
            // and Drain may return none or many.
            buffer.insert(buffer.end(), stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(std::min(stream.size(), at + chunk)));
            for (const Bytes &f : Drain(&buffer))
                got.push_back(f);
        }
        EXPECT_EQ(sent, got) << "chunks of " << chunk;
        // Bytes left over would mean that a frame's length was taken too short.
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(GatewayFrames, FramesThatBreakMbap)
{
    struct Case
    {
        const char *what;
        Bytes frame;
        Frame expected;
    };
    const Bytes read = { 0x03, 0x02, 0x00, 0x00, 0x01 };
    Bytes tooLong = Mbap(1, 1, Bytes(254, 0x2B));   // length 255
    Bytes lengthOne = { 0, 1, 0, 0, 0, 1, 1, 0x03 };
    Bytes readSaysSix = { 0, 1, 0, 0, 0, 7, 1, 0x03, 0x02, 0x00, 0x00, 0x01, 0x00 };
    Bytes readSaysFive = { 0, 1, 0, 0, 0, 5, 1, 0x03, 0x02, 0x00, 0x00 };
    // Byte count 4, but the length carries only one register.
    Bytes writeShort = { 0, 1, 0, 0, 0, 9, 1, 0x10, 0x02, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01 };
    Bytes writeNoCount = { 0, 1, 0, 0, 0, 6, 1, 0x10, 0x02, 0x00, 0x00, 0x02 };
    const Case cases[] = {
        { "protocol 1", Mbap(1, 1, read, 1), Frame::BadProtocol },
        { "protocol 0x8000", Mbap(1, 1, read, 0x8000), Frame::BadProtocol },
        { "length 255", tooLong, Frame::BadLength },
        { "length 1", lengthOne, Frame::BadLength },
        // A sound MBAP frame around a PDU that lies: answered, not closed.
        { "a read longer than its PDU", readSaysSix, Frame::BadPdu },
        { "a read shorter than its PDU", readSaysFive, Frame::BadPdu },
        { "a write shorter than its byte count", writeShort, Frame::BadPdu },
        { "a write without its byte count", writeNoCount, Frame::BadPdu },
        { "an input read longer than its PDU",
          { 0, 1, 0, 0, 0, 7, 1, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00 },
          Frame::BadPdu },
        { "an unknown function of 253 bytes", Mbap(1, 1, Bytes(253, 0x2B)), Frame::Whole },
    };
    for (const Case &c : cases) {
        size_t length = 0;
        std::string why;
        EXPECT_EQ(c.expected, PeekFrame(c.frame.data(), c.frame.size(), &length, &why)) << c.what;
        if (c.expected != Frame::Whole) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
        // A frame the MBAP length still frames is skipped by that length.
        if (c.expected == Frame::BadPdu) {
            EXPECT_EQ(c.frame.size(), length) << c.what;
        }
    }
}

TEST(GatewayMap, RequestsInTheControllersAreas)
{
    struct Case
    {
        Bytes pdu;
        int exception;
        AreaId area;
        int address, count;
    };
    const Case cases[] = {
        // Reads, at the areas' edges.
        { { 0x01, 0x00, 0x00, 0x00, 0x08 }, 0, AREA_X, 0, 8 },
        { { 0x01, 0x3C, 0x05, 0x00, 0x01 }, 0, AREA_T, 5, 1 },
        { { 0x03, 0x3C, 0x05, 0x00, 0x01 }, 0, AREA_TCV, 5, 1 },
        { { 0x03, 0x02, 0x64, 0x00, 0x02 }, 0, AREA_V, 100, 2 },
        { { 0x01, 0x77, 0xFF, 0x00, 0x01 }, 0, AREA_S, 2047, 1 },
        { { 0x03, 0x44, 0xFF, 0x00, 0x01 }, 0, AREA_SV, 255, 1 },
        { { 0x03, 0x00, 0x00, 0x00, 0x7D }, 0, AREA_AI, 0, 125 },
        { { 0x01, 0x0C, 0x00, 0x07, 0xD0 }, 0, AREA_M, 0, 2000 },
        // Outside every area, or across two.
        { { 0x01, 0x77, 0xFF, 0x00, 0x02 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x01, 0x04, 0x00, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x01, 0x3B, 0xFF, 0x00, 0x02 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x03, 0x45, 0x00, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x03, 0xFF, 0xFF, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        // Quantities and values.
        { { 0x03, 0x02, 0x00, 0x00, 0x00 }, 0x03, AREA_COUNT, 0, 0 },
        { { 0x03, 0x02, 0x00, 0x00, 0x7E }, 0x03, AREA_COUNT, 0, 0 },
        { { 0x01, 0x0C, 0x00, 0x07, 0xD1 }, 0x03, AREA_COUNT, 0, 0 },
        { { 0x05, 0x06, 0x00, 0x12, 0x34 }, 0x03, AREA_COUNT, 0, 0 },
        { { 0x0F, 0x06, 0x00, 0x00, 0x0A, 0x01, 0xFF }, 0x03, AREA_COUNT, 0, 0 },
        { { 0x10, 0x02, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01 }, 0x03, AREA_COUNT, 0, 0 },
        // A byte count beyond the quantity's bytes: surplus data is no write to carry out.
        { { 0x10, 0x02, 0x00, 0x00, 0x01, 0x04, 0, 1, 0, 2 }, 0x03, AREA_COUNT, 0, 0 },
        { { 0x0F, 0x06, 0x00, 0x00, 0x0A, 0x03, 0xFF, 0x03, 0x00 }, 0x03, AREA_COUNT, 0, 0 },
        // Writes, and the areas that have none.
        { { 0x05, 0x06, 0x00, 0xFF, 0x00 }, 0, AREA_Y, 0, 1 },
        { { 0x06, 0x01, 0x05, 0x12, 0x34 }, 0, AREA_AQ, 5, 1 },
        { { 0x0F, 0x70, 0x10, 0x00, 0x0A, 0x02, 0xFF, 0x03 }, 0, AREA_S, 16, 10 },
        { { 0x10, 0x40, 0x01, 0x00, 0x02, 0x04, 0, 1, 0, 2 }, 0, AREA_CCV, 1, 2 },
        { { 0x05, 0x00, 0x00, 0xFF, 0x00 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x06, 0x00, 0x05, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x10, 0x00, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2 }, 0x02, AREA_COUNT, 0, 0 },
        // Inputs by their own functions: X by 0x02, AI by 0x04, and nothing else.
        { { 0x02, 0x00, 0x00, 0x00, 0x01 }, 0, AREA_X, 0, 1 },
        { { 0x02, 0x03, 0xFF, 0x00, 0x01 }, 0, AREA_X, 1023, 1 },
        { { 0x02, 0x04, 0x00, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x02, 0x06, 0x00, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x04, 0x00, 0x00, 0x00, 0x7D }, 0, AREA_AI, 0, 125 },
        { { 0x04, 0x00, 0xFF, 0x00, 0x01 }, 0, AREA_AI, 255, 1 },
        { { 0x04, 0x01, 0x00, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x04, 0x02, 0x00, 0x00, 0x01 }, 0x02, AREA_COUNT, 0, 0 },
        { { 0x04, 0x00, 0x00, 0x00, 0x7E }, 0x03, AREA_COUNT, 0, 0 },
        // Functions nobody serves.
        { { 0x2B, 0x0E, 0x01, 0x00 }, 0x01, AREA_COUNT, 0, 0 },
        { { 0x07 }, 0x01, AREA_COUNT, 0, 0 },
    };
    for (const Case &c : cases) {
        const lngateway::Target t = MapPdu(c.pdu);
        std::string what = "function " + std::to_string(c.pdu[0]);
        if (c.pdu.size() >= 3)
            what += " at " + std::to_string((c.pdu[1] << 8) | c.pdu[2]);
        EXPECT_EQ(c.exception, t.exception) << what;
        if (c.exception == 0) {
            EXPECT_EQ(c.area, t.area) << what;
            EXPECT_EQ(c.address, t.address) << what;
            EXPECT_EQ(c.count, t.count) << what;
        }
    }
}

// The driver queues one record per coil, in a list of 1024: a longer 0x0F
// could only ever be refused busy, so it is refused as too long at once.
TEST(GatewayMap, ACoilWriteTheWriteListCannotHoldIsRefused)
{
    for (const int coils : { 1024, 1025, 1968 }) {
        const int bytes = (coils + 7) / 8;
        Bytes pdu = { 0x0F, 0x0C, 0x00 };  // from M0
        pdu.push_back(static_cast<uint8_t>(coils >> 8));
        pdu.push_back(static_cast<uint8_t>(coils));
        pdu.push_back(static_cast<uint8_t>(bytes));
        pdu.resize(pdu.size() + static_cast<size_t>(bytes), 0xFF);
        const lngateway::Target t = MapPdu(pdu);
        EXPECT_EQ(t.exception, coils <= 1024 ? 0 : 0x03) << coils << " coils";
        EXPECT_EQ(t.count, coils <= 1024 ? coils : 0) << coils << " coils";
    }
}

TEST(GatewayMap, WrittenValuesAreDecoded)
{
    struct Case
    {
        Bytes pdu;
        std::vector<uint16_t> values;
    };
    const Case cases[] = {
        { { 0x05, 0x06, 0x00, 0xFF, 0x00 }, { 1 } },
        { { 0x05, 0x06, 0x00, 0x00, 0x00 }, { 0 } },
        { { 0x06, 0x02, 0x00, 0xAB, 0xCD }, { 0xABCD } },
        // 0xCD = 1100 1101, then 0x01: coils from the low bit up.
        { { 0x0F, 0x06, 0x00, 0x00, 0x0A, 0x02, 0xCD, 0x01 }, { 1, 0, 1, 1, 0, 0, 1, 1, 1, 0 } },
        { { 0x10, 0x02, 0x00, 0x00, 0x02, 0x04, 0x12, 0x34, 0x00, 0x07 }, { 0x1234, 7 } },
    };
    for (const Case &c : cases) {
        const Bytes frame = Mbap(9, 1, c.pdu);
        lngateway::ClientRequest r;
        lngateway::Decode(frame.data(), frame.size(), &r);
        EXPECT_EQ(c.values, r.values) << "function " << int(c.pdu[0]);
    }
}

TEST(GatewayReplies, Bytes)
{
    lngateway::ClientRequest r;
    r.transaction = 0x1234;
    r.unit = 7;
    r.function = 0x01;
    r.address = 0x0C00;
    r.field = 9;
    Bytes out;
    // Coils 1 0 1 1 0 0 0 0 | 1: 0x0D, 0x01.
    lngateway::AppendReadReply(r, { 1, 0, 1, 1, 0, 0, 0, 0, 1 }, &out);
    EXPECT_EQ(Bytes({ 0x12, 0x34, 0, 0, 0, 5, 7, 0x01, 0x02, 0x0D, 0x01 }), out);

    out.clear();
    r.function = 0x03;
    lngateway::AppendReadReply(r, { 0x0102, 0xFFFF }, &out);
    EXPECT_EQ(Bytes({ 0x12, 0x34, 0, 0, 0, 7, 7, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFF }), out);

    out.clear();
    r.function = 0x10;
    r.address = 0x0205;
    r.field = 2;
    lngateway::AppendWriteReply(r, &out);
    EXPECT_EQ(Bytes({ 0x12, 0x34, 0, 0, 0, 6, 7, 0x10, 0x02, 0x05, 0x00, 0x02 }), out);

    out.clear();
    lngateway::AppendException(r, 0x0B, &out);
    EXPECT_EQ(Bytes({ 0x12, 0x34, 0, 0, 0, 3, 7, 0x90, 0x0B }), out);
}

TEST(GatewayServe, TheArgumentOfServe)
{
    struct Case
    {
        const char *text;
        bool good;
        const char *address;
        int port;
        bool warned;
    };
    const Case cases[] = {
        { "1502", true, "127.0.0.1", 1502, false },
        { "localhost:502", true, "127.0.0.1", 502, false },
        { "127.0.0.2:0", true, "127.0.0.2", 0, false },
        { "0.0.0.0:1502", true, "0.0.0.0", 1502, true },
        { "192.168.1.20:502", true, "192.168.1.20", 502, true },
        { "65536", false, "", 0, false },
        { "-1", false, "", 0, false },
        { "502x", false, "", 0, false },
        { "", false, "", 0, false },
        { "host:502", false, "", 0, false },
        { ":502", false, "", 0, false },
        { "1.2.3:502", false, "", 0, false },
    };
    for (const Case &c : cases) {
        // Fresh for each row, so that no address, port or text from the row before can make a
        // check pass.
        lngateway::ServerConfig config;
        std::string message, warning;
        EXPECT_EQ(c.good, lngateway::ParseServe(c.text, &config, &message, &warning)) << c.text;
        if (c.good) {
            EXPECT_EQ(c.address, config.address) << c.text;
            EXPECT_EQ(c.port, config.port) << c.text;
            EXPECT_EQ(c.warned, !warning.empty()) << c.text;
        } else {
            // A refused argument must explain itself; config is not compared then.
            EXPECT_FALSE(message.empty()) << c.text;
        }
    }
}
