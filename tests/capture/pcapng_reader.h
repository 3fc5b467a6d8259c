// A reader of the pcapng files the tools write, written apart from the
// writer: the packets with their direction, bytes and comment.
#ifndef LN_TEST_PCAPNG_READER_H
#define LN_TEST_PCAPNG_READER_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct CapturedPacket
{
    uint32_t direction = 0;  // 1 inbound, 2 outbound
    std::vector<uint8_t> bytes;
    std::string comment;
};

struct Capture
{
    bool valid = false;      // a section header, then whole blocks to the end
    int linkType = -1;
    int tsresol = 6;         // if_tsresol: 10^-tsresol seconds
    std::vector<CapturedPacket> packets;
};

inline uint32_t Le32(const std::string &d, size_t at)
{
    return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16
           | uint32_t(uint8_t(d[at + 3])) << 24;
}

inline uint16_t Le16(const std::string &d, size_t at)
{
    return uint16_t(uint8_t(d[at]) | uint8_t(d[at + 1]) << 8);
}

// Options from `at` to `end`: code, length, value padded to 4.
template <typename F> void ForOptions(const std::string &d, size_t at, size_t end, F f)
{
    while (at + 4 <= end) {
        const uint16_t code = Le16(d, at), length = Le16(d, at + 2);
        if (code == 0 || at + 4 + length > end)
            return;
        f(code, d.substr(at + 4, length));
        at += 4 + ((length + 3u) & ~3u);
    }
}

// Whole blocks only: a block cut short leaves valid false.
inline Capture ParseCapture(const std::string &d)
{
    Capture c;
    size_t at = 0;
    if (d.size() < 28 || Le32(d, 0) != 0x0A0D0D0A || Le32(d, 8) != 0x1A2B3C4D)
        return c;
    while (at + 12 <= d.size()) {
        const uint32_t type = Le32(d, at), length = Le32(d, at + 4);
        if (length < 12 || length % 4 || at + length > d.size() || Le32(d, at + length - 4) != length)
            return c;
        const size_t body = at + 8, end = at + length - 4;
        if (type == 1) {
            c.linkType = Le16(d, body);
            ForOptions(d, body + 8, end, [&](uint16_t code, const std::string &v) {
                if (code == 9 && v.size() == 1)
                    c.tsresol = uint8_t(v[0]);
            });
        } else if (type == 6) {
            CapturedPacket p;
            const uint32_t caplen = Le32(d, body + 12);
            p.bytes.assign(d.begin() + long(body + 20), d.begin() + long(body + 20 + caplen));
            ForOptions(d, body + 20 + ((caplen + 3u) & ~3u), end, [&](uint16_t code, const std::string &v) {
                if (code == 2 && v.size() == 4)
                    p.direction = Le32(v, 0) & 3;
                if (code == 1)
                    p.comment = v;
            });
            c.packets.push_back(p);
        }
        at += length;
    }
    c.valid = at == d.size();
    return c;
}

inline std::string FileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Capture ReadCapture(const std::string &path)
{
    return ParseCapture(FileText(path));
}

#endif
