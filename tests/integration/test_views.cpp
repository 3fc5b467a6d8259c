// Typed views of registers: 32-bit integers and floats over two registers in
// either word order, hex and 16-bit views; on the command line, their reads,
// writes and bad combinations.
#include "process.h"
#include "typed_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using lnpoll::View;
using lnpoll::WordOrder;

namespace {

// One value in three forms: the typed text is encoded and compared with lowFirst, then formatted
// and compared with shown. The two texts differ where output has a fixed form, as 1f becomes
// 0x001F.
struct ViewCase
{
    View view;
    const char *typed;
    std::vector<int> lowFirst;  // the registers, low word at the lower address
    const char *shown;          // how the table shows them
};

// 32-bit rows have two registers, the others one. 4000000000 is 0xEE6B2800, so 0x2800 comes first
// and 0xEE6B second.
const ViewCase kViews[] = {
    { View::Int32, "-5", { 0xFFFB, 0xFFFF }, "-5" },
    { View::Int32, "-2147483648", { 0x0000, 0x8000 }, "-2147483648" },
    { View::Uint32, "4000000000", { 0x2800, 0xEE6B }, "4000000000" },
    { View::Float, "3.5", { 0x0000, 0x4060 }, "3.5" },
    { View::Float, "0.1", { 0xCCCD, 0x3DCC }, "0.1" },
    { View::Float, "-1e-3", { 0x126F, 0xBA83 }, "-0.001" },
    { View::Float, "1e-50", { 0x0000, 0x0000 }, "0" },  // below the smallest float: rounds to 0
    { View::Int16, "-2", { 0xFFFE }, "-2" },
    { View::Uint16, "65535", { 0xFFFF }, "65535" },
    { View::Hex, "1f", { 0x001F }, "0x001F" },
    { View::Hex, "0xBEEF", { 0xBEEF }, "0xBEEF" },
};

} // namespace

TEST(TypedView, ValuesGoIntoRegistersAndBackInEitherWordOrder)
{
    for (const ViewCase &c : kViews) {
        const std::string what = lnpoll::ViewName(c.view) + " " + c.typed;
        std::vector<int> registers;
        std::string range;
        // A refusal ends the test here, because the checks below read the registers this call
        // fills in.
        ASSERT_TRUE(lnpoll::EncodeValue(c.view, c.typed, &registers, &range)) << what;
        EXPECT_EQ(registers, c.lowFirst) << what;
        EXPECT_EQ(lnpoll::FormatValue(c.view, registers.data(), WordOrder::LowFirst, false), c.shown) << what;
        // The same value with the high word first: the words swap places.
        lnpoll::SwapWords(c.view, &registers);
        // One-register values have no second word, and lowFirst[1] would read past the end.
        if (registers.size() == 2) {
            EXPECT_EQ(registers[0], c.lowFirst[1]) << what;
        }
        // Layout and order change together, so the text must not: 3.5 is now 0x4060, 0x0000, which
        // high word first is still 0x40600000.
        EXPECT_EQ(lnpoll::FormatValue(c.view, registers.data(), WordOrder::HighFirst, false), c.shown) << what;
    }
}

TEST(TypedView, ValuesOutOfTheViewsRangeAreRefused)
{
    // Several values lie just past a limit: 2147483648 is 2^31, 4294967296 is 2^32, and 10000 read
    // as hex is 65536. 1e39 is above the largest float and is refused, unlike 1e-50 above, which
    // rounds to 0.
    const std::pair<View, const char *> cases[] = {
        { View::Int32, "2147483648" }, { View::Uint32, "-1" },  { View::Uint32, "4294967296" },
        { View::Float, "abc" },        { View::Float, "inf" },  { View::Float, "1e39" },
        { View::Float, "" },           { View::Int16, "32768" }, { View::Uint16, "-1" },
        { View::Hex, "10000" },        { View::Hex, "xyz" },    { View::Int32, "1.5" },
    };
    for (const auto &c : cases) {
        std::vector<int> registers;
        std::string range;
        EXPECT_FALSE(lnpoll::EncodeValue(c.first, c.second, &registers, &range))
            << lnpoll::ViewName(c.first) << " '" << c.second << "'";
        // A refusal must also describe what is allowed, so the caller has something to show.
        EXPECT_FALSE(range.empty());
    }
}

TEST(TypedView, JsonGetsNumbersHexAsTextAndNoNumberAsNull)
{
    // Low word first this is 0x7FC00000: exponent bits all ones and a fraction that is not zero,
    // so a NaN.
    const int nan[] = { 0x0000, 0x7FC0 };
    const int hex[] = { 0x00AB };
    // JSON has no NaN; the last argument, true for JSON, turns it into null.
    EXPECT_EQ(lnpoll::FormatValue(View::Float, nan, WordOrder::LowFirst, true), "null");
    EXPECT_EQ(lnpoll::FormatValue(View::Float, nan, WordOrder::LowFirst, false), "nan");
    EXPECT_EQ(lnpoll::FormatValue(View::Hex, hex, WordOrder::LowFirst, true), "\"0x00AB\"");
}

namespace {

struct PollOut
{
    int status;
    std::string out, err;
};

// Keeps the two output streams apart, so a test can check that an error goes to err and leaves out
// empty.
PollOut Poll(const std::vector<std::string> &args)
{
    PollOut r;
    r.status = Process::Run(LN_POLL_PATH, args, &r.out, &r.err);
    return r;
}

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(TypedViewCli, BadCombinationsGetOneLineAndStatusTwo)
{
    // The count is in registers, not values: V100:4:float holds 2 floats, so three values are
    // refused, and an odd count would cut a 32-bit value in half. V14846 is the last V register,
    // so an int32 there lacks its second word.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        { { "M0:8:float" }, "a float view needs a word area (M holds bits)" },
        { { "X0:hex" }, "needs a word area" },
        { { "V100:3:int32" }, "the count must be even" },
        { { "V100:1:float" }, "the count must be even" },
        { { "V100:2:double" }, "unknown view 'double'" },
        { { "V100:2:" }, "unknown view ''" },
        { { "V100:2:float=abc" }, "bad value 'abc' (a number from -3.4028235e38 to 3.4028235e38)" },
        { { "V100:float=1e40" }, "bad value '1e40' (a number from -3.4028235e38 to 3.4028235e38)" },
        { { "V100:2:int32=2147483648" }, "bad value '2147483648' (-2147483648..2147483647)" },
        { { "V100:hex=0x10000" }, "bad value '0x10000' (0x0000..0xFFFF)" },
        { { "V100:4:float=1,2,3" }, "3 values for a count of 4 (2 float values)" },
        { { "V14846:2:int32" }, "2 registers from V14846 run past the end of V (the last is V14846: at most 1" },
        { { "--word-order", "sideways", "V0" }, "bad word order 'sideways'" },
    };
    for (const auto &c : cases) {
        const PollOut r = Poll(c.first);
        const std::string what = c.first.front();
        EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << what << "\n" << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.second)) << what << ": wanted '" << c.second << "' in\n" << r.err;
    }
}

TEST(TypedViewCli, TypedWritesReadBackTypedAndRaw)
{
    // The writes stand before the reads, which must show them. V102:4:int32 takes two values, as
    // four registers hold two 32-bit integers.
    const PollOut r = Poll({ "--json", "-1", "-l", "0", "V100:2:float=3.5", "V102:4:int32=-5,7", "V106:hex=0x1f",
                             "V100:2:float", "V102:4:int32", "V106:hex", "V100:2" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\"V100:2:float\":[3.5]")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"V102:4:int32\":[-5,7]")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"V106:hex\":[\"0x001F\"]")) << r.out;  // keyed as written
    EXPECT_TRUE(Has(r.out, "\"V100:2\":[0,16480]")) << r.out;  // 3.5 is 0x40600000: low word first
    // The match stops at the opening quote of the time, whose value differs from run to run.
    EXPECT_TRUE(Has(r.out, "{\"write\":\"V100:2:float=3.5\",\"status\":1,\"time\":\"")) << r.out;
}

TEST(TypedViewCli, HighWordFirstSwapsTheRegistersNotTheValue)
{
    const PollOut r = Poll({ "-1", "-l", "0", "--word-order", "high-first", "V100:float=3.5", "V100:2:float", "V100:2" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "3.5  float")) << r.out;
    // High word first puts 0x4060, which is 16480, in V100, where the test above finds 0. The
    // spaces are part of the match, so a changed column width fails here.
    EXPECT_TRUE(Has(r.out, "V100              16480  0x4060")) << r.out;
}
