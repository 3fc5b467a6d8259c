// The cutter on its own: where frames end, by silence, direction, header
// length and size, with times given by hand.
#include "frame_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lncapture::CutRules;
using lncapture::Direction;
using lncapture::FrameCutter;

namespace {

// Feeds pieces of bytes with fixed arrival times to a FrameCutter and compares the frames its
// callback gets with those expected. The table and the babble test go through CutAll, which adds
// the pieces in order and then flushes; the idle test calls the cutter directly to watch its
// deadline.
const Direction In = Direction::Inbound, Out = Direction::Outbound;

struct Piece
{
    Direction d;
    std::vector<uint8_t> bytes;
    int64_t ns;
};

struct Cut
{
    int64_t ns;
    Direction d;
    std::vector<uint8_t> bytes;
    bool operator==(const Cut &o) const { return ns == o.ns && d == o.d && bytes == o.bytes; }
};

std::ostream &operator<<(std::ostream &os, const Cut &c)
{
    os << "{" << c.ns << (c.d == In ? " in" : " out");
    // Through int, or a byte would print as a character.
    for (uint8_t b : c.bytes)
        os << " " << int(b);
    return os << "}";
}

// A read reply's length from its byte count, as a Modbus header gives it.
int ReplyLength(const char *b, int size)
{
    // The count is the third byte: until it is there the length is unknown, 0.
    if (size < 3)
        return 0;
    // Address, function, count and two CRC bytes make 5, so 1 3 2 gives 7; the cast keeps counts
    // above 127 positive. Other functions give -1, no known frame.
    return b[1] == 3 ? 5 + static_cast<uint8_t>(b[2]) : -1;
}

std::vector<Cut> CutAll(const CutRules &rules, const std::vector<Piece> &pieces)
{
    std::vector<Cut> out;
    FrameCutter cutter(rules, [&](int64_t ns, Direction d, const std::vector<uint8_t> &f, const std::string &) {
        out.push_back(Cut{ ns, d, f });
    });
    for (const Piece &p : pieces)
        cutter.add(p.d, p.bytes.data(), p.bytes.size(), p.ns);
    // A frame still open has no later piece to end it, so flush hands it over.
    cutter.flush();
    return out;
}

} // namespace

TEST(FrameCutter, EndsFramesWhereTheLineWouldHave)
{
    CutRules silence;
    silence.gapNs = silence.longGapNs = 1000;
    CutRules headers = silence;
    // Only a frame known to be incomplete gets this longer wait: 20000 joins, 50000 cuts.
    headers.longGapNs = 50000;
    headers.lengthOf = ReplyLength;
    struct Case
    {
        const char *what;
        CutRules rules;
        std::vector<Piece> pieces;
        std::vector<Cut> want;
    };
    // Each pause counts from the piece before, and reaching the gap already cuts: 999 joins, 1000
    // does not. Frames cut from one piece share its time, hence 0 twice in the header case.
    const Case cases[] = {
        { "a pause shorter than the gap joins", silence,
          { { In, { 1, 2 }, 0 }, { In, { 3 }, 999 } },
          { { 0, In, { 1, 2, 3 } } } },
        { "a pause of the gap cuts", silence,
          { { In, { 1, 2 }, 0 }, { In, { 3 }, 1000 } },
          { { 0, In, { 1, 2 } }, { 1000, In, { 3 } } } },
        { "the other direction cuts without a pause", silence,
          { { Out, { 1, 2 }, 0 }, { In, { 3 }, 10 } },
          { { 0, Out, { 1, 2 } }, { 10, In, { 3 } } } },
        { "a frame ends at its header's length", headers,
          { { In, { 1, 3, 2, 0, 7, 9, 9, 1, 3 }, 0 } },
          { { 0, In, { 1, 3, 2, 0, 7, 9, 9 } }, { 0, In, { 1, 3 } } } },
        { "a frame short of its length waits the long gap", headers,
          { { In, { 1, 3, 2 }, 0 }, { In, { 0, 7, 9, 9 }, 20000 } },
          { { 0, In, { 1, 3, 2, 0, 7, 9, 9 } } } },
        { "past the long gap it is cut short", headers,
          { { In, { 1, 3, 2 }, 0 }, { In, { 0, 7 }, 50000 } },
          { { 0, In, { 1, 3, 2 } }, { 50000, In, { 0, 7 } } } },
        { "bytes that start no frame wait the short gap only", headers,
          { { In, { 1, 9, 2 }, 0 }, { In, { 4 }, 1000 } },
          { { 0, In, { 1, 9, 2 } }, { 1000, In, { 4 } } } },
    };
    for (const Case &c : cases)
        EXPECT_EQ(CutAll(c.rules, c.pieces), c.want) << c.what;
}

TEST(FrameCutter, ABabblingLineIsCutIntoPiecesNoFrameExceeds)
{
    CutRules rules;
    rules.gapNs = rules.longGapNs = 1000;
    const std::vector<uint8_t> babble(600, 0x55);
    const std::vector<Cut> cuts = CutAll(rules, { { In, babble, 0 } });
    // 600 = 256 + 256 + 88: the full pieces are cut by size without any pause, the rest comes from
    // the flush.
    ASSERT_EQ(cuts.size(), 3u);
    EXPECT_EQ(cuts[0].bytes.size(), 256u);
    EXPECT_EQ(cuts[1].bytes.size(), 256u);
    EXPECT_EQ(cuts[2].bytes.size(), 88u);
}

TEST(FrameCutter, IdleEmitsOnceTheSilenceHasPassed)
{
    CutRules rules;
    rules.gapNs = rules.longGapNs = 1000;
    std::vector<std::string> notes;
    int frames = 0;
    FrameCutter cutter(rules, [&](int64_t, Direction, const std::vector<uint8_t> &, const std::string &note) {
        ++frames;
        notes.push_back(note);
    });
    EXPECT_EQ(cutter.deadline(), INT64_MAX);
    const uint8_t a[] = { 1, 2 }, b[] = { 3 };
    cutter.add(In, a, 2, 5000);
    cutter.add(In, b, 1, 5100, "noise");
    // Counted from the latest bytes: 5100 + 1000, not 5000 + 1000.
    EXPECT_EQ(cutter.deadline(), 6100);
    cutter.idle(6099);
    EXPECT_EQ(frames, 0);
    cutter.idle(6100);
    EXPECT_EQ(frames, 1);
    // The noted byte follows two others, so its position counts from 1.
    EXPECT_EQ(notes, std::vector<std::string>{ "noise at 3" });
    EXPECT_EQ(cutter.deadline(), INT64_MAX);
}
