// What ln-poll prints, as a user reads it: values never read or given up
// marked as not valid, JSON lines kept clean while the trace is on, and the
// per-block figures of --stats.
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits at each newline. The newline that ends the text opens no further entry, so "a\nb\n" gives
// two lines and a test can count what was printed; an empty line in between is kept as an empty
// string.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A simulated controller on a pseudo-terminal, V7 = 77.
struct Controller
{
    lnsim::Simulator sim;
    std::string message;
    bool open()
    {
        // When opening fails the reason is left in message, which the tests print with their
        // failed ASSERT.
        if (!sim.openPty(&message))
            return false;
        sim.setWord("V", 7, 77);
        return true;
    }
};

} // namespace

TEST(PollOutput, AValueNeverReadShowsNoValue)
{
    Controller c;
    ASSERT_TRUE(c.open()) << c.message;
    // Stopped only after it was opened: there is still a device path to hand to ln-poll, but no
    // reply comes, so with no retries a request is given up after one timeout of 0.2 s.
    c.sim.stop();
    std::string out, err;
    // --echo off: with a silent line at start, whether it echoes stays unknown
    // and nothing would be sent at all.
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { c.sim.devicePath(), "--echo", "off", "-1", "-o", "0.2", "--retries", "0", "V7", "V10:4",
                                           "V20:2:float", "M0:8", "V8=1" },
                           &out, &err),
              1)
        << err;
    // Not a zero: no value at all, whatever the kind of row.
    for (const char *row : { "  V7               (no value: never read)\n",
                             "  V10..V13         (no value: never read)\n",
                             "  V20..V21         (no value: never read)\n",
                             "  M0..M7           (no value: never read)\n" })
        EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
    // A word never read must not turn up as a zero in the hex column either.
    EXPECT_EQ(out.find("0x0000"), std::string::npos) << out;
    EXPECT_NE(out.find("write V8=1: given up (status 2: not confirmed by the controller)\n"), std::string::npos)
        << out;

    // The same silence in JSON: the exit status is 1 here too.
    EXPECT_EQ(Process::Run(LN_POLL_PATH,
                           { c.sim.devicePath(), "--echo", "off", "-1", "-o", "0.2", "--retries", "0", "--json", "V7", "M0:8" }, &out,
                           &err),
              1)
        << err;
    // An unread variable is a bare null, not an array of nulls or zeros, even for the eight bits
    // of M0:8. Its key still stands in all three objects, so a reader can look it up in each.
    EXPECT_NE(out.find("\"values\":{\"V7\":null,\"M0:8\":null},\"valid\":{\"V7\":false,\"M0:8\":false},"
                       "\"age_ms\":{\"V7\":null,\"M0:8\":null}"),
              std::string::npos)
        << out;
}

// Each kind of row under its own column labels, in the order the variables came.
TEST(PollOutput, EachKindOfRowHasItsOwnHeader)
{
    Controller c;
    ASSERT_TRUE(c.open()) << c.message;
    std::string out, err;
    // Five variables but four headers: V20 and V22 are both typed and share one, while V8 after
    // the bits needs the word header again. The write V30=5 adds no row to the table, only its own
    // result line.
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { c.sim.devicePath(), "-1", "V7", "V20:2:float", "V22:int32", "M0:8", "V8",
                                           "V30=5" },
                           &out, &err),
              0)
        << err;
    const std::string words = "                      dec     hex  signed";
    const std::string typed = std::string(28, ' ') + "value  view";  // "value" over the values' last digits
    const std::string bits = "                   bits";
    const std::vector<std::string> lines = Lines(out);
    std::vector<std::string> headers;
    for (const std::string &line : lines) {
        // Whole lines are compared, so a label shifted by one space is not counted as a header and
        // the list below comes out short.
        if (line == words || line == typed || line == bits)
            headers.push_back(line);
    }
    EXPECT_EQ(headers, (std::vector<std::string>{ words, typed, bits, words })) << out;
    // The columns worked out: "value" ends at column 28 + 5 = 33, and the row has 5 characters of
    // name and 27 spaces, which puts its 0 at column 33 as well. The view starts at column 36 in
    // both.
    EXPECT_NE(out.find("  V20" + std::string(27, ' ') + "0  float\n"), std::string::npos) << out;
    EXPECT_NE(out.find("write V30=5: done (status 1: carried out)\n"), std::string::npos) << out;
}

// Each JSON line of a poll carries the wall-clock time in UTC, to the millisecond.
TEST(PollOutput, JsonLinesCarryTheWallClockTime)
{
    Controller c;
    ASSERT_TRUE(c.open()) << c.message;
    // Cut to the whole second in the same layout as the stamp. The fields have fixed widths and
    // run from year to second, so comparing the texts as strings compares the times.
    auto utcSecond = [](time_t t) {
        tm utc{};
        gmtime_r(&t, &utc);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
        return std::string(text);
    };
    const std::string before = utcSecond(time(nullptr));
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { c.sim.devicePath(), "--count", "2", "-l", "0", "--json", "V7", "V100=5" },
                           &out, &err),
              0)
        << err;
    const std::string after = utcSecond(time(nullptr));
    // The group leaves the milliseconds out, as the bounds have none: a line stamped 05.900 in the
    // second the test began gives 05 and still satisfies the first comparison.
    const std::regex stamp("\"time\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\\.\\d{3}Z\"");
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 3u) << out;  // the write, two passes
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        EXPECT_LE(before, m[1].str()) << line;
        EXPECT_LE(m[1].str(), after) << line;
    }
}

TEST(PollOutput, AValueWhoseBlockWasGivenUpKeepsItsLastValueMarkedNotValid)
{
    Controller c;
    ASSERT_TRUE(c.open()) << c.message;
    Process poll(LN_POLL_PATH, { c.sim.devicePath(), "--json", "-l", "50", "-o", "0.2", "--retries", "0", "V7", "M0:8" });
    // Both must have been read once before the simulator stops; otherwise there would be no last
    // value to keep and the rows would show null.
    ASSERT_TRUE(poll.waitFor("\"valid\":{\"V7\":true,\"M0:8\":true}")) << poll.out() << poll.err();
    c.sim.stop();  // the cable pulled
    ASSERT_TRUE(poll.waitFor("\"valid\":{\"V7\":false,\"M0:8\":false}")) << poll.out();
    c.sim.start();
    // The output of the first passes is still in the buffer and already holds the valid text.
    // Searching from the first false mark makes the wait match only a pass after the outage.
    const size_t down = poll.out().find("\"V7\":false");
    ASSERT_TRUE(poll.waitFor("\"valid\":{\"V7\":true,\"M0:8\":true}", 20, down)) << poll.out();
    poll.signal(SIGINT);
    EXPECT_EQ(poll.wait(), 0);

    // Without this flag the loop would pass having checked nothing, should no line carry the false
    // mark.
    bool sawStale = false;
    for (const std::string &line : Lines(poll.out())) {
        if (line.find("\"V7\":false") == std::string::npos)
            continue;
        // The last value read stays, with its age, beside the mark.
        EXPECT_NE(line.find("\"values\":{\"V7\":[77]"), std::string::npos) << line;
        // A null age is how a value never read is told; this one was read, so its age stays a
        // number.
        EXPECT_EQ(line.find("\"age_ms\":{\"V7\":null"), std::string::npos) << line;
        sawStale = true;
    }
    EXPECT_TRUE(sawStale);
}

TEST(PollOutput, JsonStaysCleanWithTheTraceOn)
{
    Controller c;
    ASSERT_TRUE(c.open()) << c.message;
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { c.sim.devicePath(), "--count", "2", "-l", "0", "--json", "--trace", "--stats",
                                           "V7", "V100=5", "--once", "V7" },
                           &out, &err),
              0)
        << err;
    const std::vector<std::string> lines = Lines(out);
    // Five at least: the write, the one-shot read, two passes and the stats.
    ASSERT_GE(lines.size(), 5u) << out;
    for (const std::string &line : lines)
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    // The start of a traced request: station 1, function 3, which reads holding registers.
    EXPECT_NE(err.find("> 01 03"), std::string::npos) << "the trace goes to standard error\n" << err;
    // The write and the one-shot read are told as they complete, before the pass's values.
    EXPECT_EQ(lines[0].rfind("{\"write\":\"V100=5\",\"status\":1,\"time\":\"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"once\":\"V7\",\"status\":1,\"time\":\"", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("Z\",\"values\":[77]}"), std::string::npos) << lines[1];
    // The stats close the output, after the last pass.
    EXPECT_EQ(lines.back().rfind("{\"stats\":", 0), 0u) << lines.back();
}

// The late reply is made by numbers: it is held 600 ms against a timeout of 0.3 s, so the request
// is sent again before it arrives. With --echo off no echo probe goes out first, and the one delay
// falls on a block's own request.
TEST(PollOutput, StatsCountEachBlocksRequestsRetriesAndStaleBytes)
{
    Controller c;
    ASSERT_TRUE(c.open()) << c.message;
    c.sim.delayReplies(600, 1);  // the first request's reply (M0's) comes late: sent again, set aside
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { c.sim.devicePath(), "--echo", "off", "--count", "3", "-l", "0", "-o", "0.3", "--stats",
                                           "--retries", "3", "V7", "M0:8" },
                           &out, &err),
              0)
        << err;
    bool sawV = false, sawM = false;
    for (const std::string &line : Lines(err)) {
        // Lines of any other shape are split as well, but count only if their second word is one
        // of the two block names, which end in @ and the station.
        std::istringstream in(line);
        std::string tag, block;
        long long requests = -1, retries = -1, giveUps = -1;
        in >> tag >> block >> requests >> retries >> giveUps;
        if (block == "M0..M7@1") {
            sawM = true;
            // Three passes and one repeat make 4 requests. The repeat was answered, so nothing was
            // given up, and V7 keeps its plain 3.
            EXPECT_EQ(requests, 4) << line;
            EXPECT_EQ(retries, 1) << line;
            EXPECT_EQ(giveUps, 0) << line;
        } else if (block == "V7@1") {
            sawV = true;
            EXPECT_EQ(requests, 3) << line;
            EXPECT_EQ(retries, 0) << line;
        }
    }
    // Guards against a table that lacks a block, whose figures would then go unchecked.
    EXPECT_TRUE(sawV && sawM) << err;
    // The late reply's length: station, function, byte count, one byte for eight bits and two of
    // CRC make 6.
    EXPECT_NE(err.find(", 6 stale bytes discarded before requests"), std::string::npos) << err;

    // The first delay was for one reply and is used up, so it is set again for the second run.
    c.sim.delayReplies(600, 1);
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { c.sim.devicePath(), "--echo", "off", "--count", "2", "-l", "0", "-o", "0.3", "--json",
                                           "--stats", "V7" },
                           &out, &err),
              0)
        << err;
    // V7's reply carries a register of two bytes where M0's had one, hence 7.
    EXPECT_NE(out.find("\"stale\":7,"), std::string::npos) << out;
    // Two passes and one repeat give 3 requests.
    EXPECT_NE(out.find("{\"block\":\"V7@1\",\"station\":1,\"area\":\"V\",\"address\":7,\"count\":1,\"requests\":3,"
                       "\"retries\":1,\"giveUps\":0,\"min_ms\":"),
              std::string::npos)
        << out;
}
