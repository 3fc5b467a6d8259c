// The command line the three tools share: the same spellings taken by each,
// the same one-line refusal and status 2 from each, and the number reading
// underneath at its edges.
#include "line_options.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Tool
{
    const char *name;
    const char *path;
    std::vector<std::string> operands;  // what the tool needs besides the case's words
};

// ln-line's links are never made: every case is refused, or ends at -h, first.
const Tool kPoll{ "ln-poll", LN_POLL_PATH, { "V0" } };
const Tool kSim{ "ln-sim", LN_SIM_PATH, {} };
const Tool kLine{ "ln-line", LN_LINE_PATH, { "/nonexistent/master", "/nonexistent/slave" } };

int RunTool(const Tool &t, const std::vector<std::string> &words, std::string *out, std::string *err)
{
    std::vector<std::string> args = t.operands;
    args.insert(args.end(), words.begin(), words.end());
    return Process::Run(t.path, args, out, err);
}

std::string Join(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += " " + w;
    return s;
}

} // namespace

TEST(ToolOptions, EachToolRefusesBadLineSettingsInTheSameWords)
{
    const char kRates[] = "(1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)";
    struct Case
    {
        std::vector<Tool> tools;
        std::vector<std::string> words;
        std::string message;  // after "TOOL: "
    };
    const std::vector<Tool> all = { kPoll, kSim, kLine };
    const Case cases[] = {
        { all, { "-b", "12345" }, std::string("bad baud rate '12345' ") + kRates },
        { all, { "-b", "14400" }, std::string("bad baud rate '14400' ") + kRates },  // ln-sim took any rate once
        { all, { "-b", "9600x" }, std::string("bad baud rate '9600x' ") + kRates },
        { all, { "-b", "99999999999999999999" }, std::string("bad baud rate '99999999999999999999' ") + kRates },
        { all, { "-P", "mark" }, "bad parity 'mark' (none, even or odd)" },
        { all, { "-P", "EVEN" }, "bad parity 'EVEN' (none, even or odd)" },
        { all, { "-P", "" }, "bad parity '' (none, even or odd)" },
        { all, { "-s", "3" }, "bad stop bits '3' (1 or 2)" },
        { all, { "-s", "1.5" }, "bad stop bits '1.5' (1 or 2)" },
        { { kPoll, kLine }, { "-d", "9" }, "bad data bits '9' (5 to 8)" },
        { { kPoll, kLine }, { "-d", "4" }, "bad data bits '4' (5 to 8)" },
        { { kSim, kLine }, { "--seed", "-1" }, "bad seed '-1'" },
        { { kSim, kLine }, { "--drop", "1.5" }, "bad rate '1.5' for --drop (0..1)" },
        { all, { "--bogus" }, "unknown option '--bogus' (see --help)" },
        { all, { "-b" }, "option -b needs a value (see --help)" },
    };
    for (const Case &c : cases) {
        for (const Tool &t : c.tools) {
            const std::string what = t.name + Join(c.words);
            std::string out, err;
            EXPECT_EQ(RunTool(t, c.words, &out, &err), 2) << what << "\n" << err;
            EXPECT_EQ(err, t.name + std::string(": ") + c.message + "\n") << what;
            EXPECT_TRUE(out.empty()) << what << "\n" << out;
        }
    }
}

// Words that each make sense alone but not together, or not without the
// rest of the line: refused in one line each, with what to do instead.
TEST(ToolOptions, EachToolRefusesNonsenseTogether)
{
    const Tool bare{ "ln-poll", LN_POLL_PATH, {} };
    const std::string m = "/nonexistent/m";
    struct Case
    {
        Tool tool;
        std::vector<std::string> words;
        std::string message;  // after "TOOL: "
    };
    const Case cases[] = {
        { kPoll, { "-1", "--count", "5" }, "-1 and --count 5 both set the number of poll passes; give one of them" },
        { bare, { "--scan", "-1" }, "--scan tries each station once and polls nothing; leave out -1" },
        { bare, { "--scan", "--count", "3" }, "--scan tries each station once and polls nothing; leave out --count" },
        { bare, { "--trace", "--scan" },
          "--scan prints what it finds, not the frames or poll figures; leave out --trace" },
        { bare, { "--scan", "--stats" },
          "--scan prints what it finds, not the frames or poll figures; leave out --stats" },
        { bare, { "--scan", "--once", "V0" }, "--scan finds controllers; leave out the one-shot reads (--once V0)" },
        // The device forgotten: the simulated controller is not polled at a real line's settings.
        { kPoll, { "-1", "-b", "9600", "-P", "none" },
          "-b sets a serial line, but no device was given: add one such as /dev/ttyUSB0, or --simulate" },
        { kPoll, { "--rs485" },
          "--rs485 sets a serial line, but no device was given: add one such as /dev/ttyUSB0, or --simulate" },
        { bare, { "ttyUSB0", "V0" },
          "'ttyUSB0' is neither a variable nor a device path; for the device give /dev/ttyUSB0" },
        { kSim, { "-P", "none" },
          "-P sets a DEVICE's line; without one ln-sim serves a pseudo-terminal, which has none" },
        { kSim, { "-s", "2" }, "-s sets a DEVICE's line; without one ln-sim serves a pseudo-terminal, which has none" },
        { kSim, { "--tcp", "0", "-b", "9600" }, "--tcp carries no line settings; leave out -b" },
        { kLine, { "--chunk", "0" }, "bad chunk '0' (bytes, at least 1)" },
        { kLine, { "--latency", "10" }, "--latency times the chunks of --chunk; give --chunk too" },
        { kLine, { "--seed", "abc" }, "bad seed 'abc'" },
        { { "ln-line", LN_LINE_PATH, { m, m } }, {}, "MASTER_LINK and SLAVE_LINK are the same path: " + m },
        // Two spellings of one place; refused before any link is made.
        { { "ln-line", LN_LINE_PATH, { "/tmp/ln-line-same", "/tmp/../tmp/ln-line-same" } }, {},
          "MASTER_LINK and SLAVE_LINK are the same path: /tmp/ln-line-same" },
        { kLine, { "--control", "/nonexistent/slave" },
          "--control /nonexistent/slave is one of the links; give the FIFO a path of its own" },
        { { "ln-line", LN_LINE_PATH, { m } }, {}, "give both links: MASTER_LINK SLAVE_LINK (see --help)" },
        { { "ln-line", LN_LINE_PATH, { m, "/nonexistent/s", "x" } }, {},
          "more than two links given: x after " + m + " and /nonexistent/s" },
    };
    for (const Case &c : cases) {
        const std::string what = c.tool.name + Join(c.tool.operands) + Join(c.words);
        std::string out, err;
        EXPECT_EQ(RunTool(c.tool, c.words, &out, &err), 2) << what << "\n" << err;
        EXPECT_EQ(err, c.tool.name + std::string(": ") + c.message + "\n") << what;
        EXPECT_TRUE(out.empty()) << what << "\n" << out;
    }
}

// What the refusals above leave alone: the same words where they make sense.
TEST(ToolOptions, EachToolTakesTheWordsWhereTheyMakeSense)
{
    struct Case
    {
        const char *tool;
        std::vector<std::string> args;
        std::string out;  // the start of standard output
    };
    const Case cases[] = {
        { LN_POLL_PATH, { "--simulate", "-1", "-b", "9600", "-P", "none", "V0" }, "pass 1  " },
        { LN_POLL_PATH, { "--count", "1", "-l", "0", "V0" }, "pass 1  " },
        { LN_LINE_PATH, { "--version" }, "ln-line " },
    };
    for (const Case &c : cases) {
        std::string out, err;
        EXPECT_EQ(Process::Run(c.tool, c.args, &out, &err), 0) << c.tool << Join(c.args) << "\n" << err;
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.tool << Join(c.args) << "\n" << out;
    }
}

// --help and --version end the command line: what follows them, however
// wrong, is not read, so either always answers.
TEST(ToolOptions, HelpAndVersionEndTheCommandLine)
{
    struct Case
    {
        const char *tool;
        const char *word;
        std::string out;  // the start of standard output
    };
    const Case cases[] = {
        { LN_POLL_PATH, "--help", "usage: ln-poll " },
        { LN_POLL_PATH, "-h", "usage: ln-poll " },
        { LN_POLL_PATH, "--version", "ln-poll " },
        { LN_SIM_PATH, "--help", "usage: ln-sim " },
        { LN_SIM_PATH, "--version", "ln-sim " },
    };
    for (const Case &c : cases) {
        for (const std::vector<std::string> &rest : { std::vector<std::string>{ "--bogus" },
                                                      std::vector<std::string>{ "-b", "12345", "-a" } }) {
            std::vector<std::string> args = { c.word };
            args.insert(args.end(), rest.begin(), rest.end());
            std::string out, err;
            EXPECT_EQ(Process::Run(c.tool, args, &out, &err), 0) << c.tool << Join(args) << "\n" << err;
            EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.tool << Join(args) << "\n" << out;
        }
    }
}

// A setting taken, then -h: status 0 and the help. Every spelling any of
// the tools ever took is taken by all three.
TEST(ToolOptions, EachToolTakesEverySpellingOfTheLineSettings)
{
    const std::vector<std::vector<std::string>> settings = {
        { "-P", "none" }, { "-P", "even" }, { "-P", "odd" }, { "-P", "N" }, { "-P", "E" }, { "-P", "O" },
        { "-P", "n" },    { "-P", "e" },    { "-P", "o" },   { "-b", "1200" }, { "-b", "230400" },
        { "-s", "2" },
    };
    for (const Tool &t : { kPoll, kSim, kLine }) {
        for (std::vector<std::string> words : settings) {
            words.push_back("-h");
            std::string out, err;
            EXPECT_EQ(RunTool(t, words, &out, &err), 0) << t.name << Join(words) << "\n" << err;
            EXPECT_NE(out.find("-P PARITY"), std::string::npos) << t.name << Join(words);
        }
    }
}

TEST(ToolOptions, WholeNumbersAtTheirEdges)
{
    struct Case
    {
        const char *text;
        bool taken;
        int64_t value;
    };
    // Within 0..100, as a tool's range would be.
    const Case cases[] = {
        { "0", true, 0 },      { "100", true, 100 }, { "+7", true, 7 },  { "007", true, 7 },
        { "101", false, 0 },   { "-1", false, 0 },   { "", false, 0 },   { "5 ", false, 0 },
        { "5x", false, 0 },    { "0x10", false, 0 }, { "1e2", false, 0 }, { "-", false, 0 },
        { "99999999999999999999", false, 0 },
    };
    for (const Case &c : cases) {
        int64_t v = -42;
        EXPECT_EQ(lnserial::ParseWhole(c.text, 0, 100, &v), c.taken) << "'" << c.text << "'";
        EXPECT_EQ(v, c.taken ? c.value : -42) << "'" << c.text << "'";  // untouched when refused
    }
    int64_t v = 0;
    EXPECT_TRUE(lnserial::ParseWhole("-9223372036854775808", INT64_MIN, INT64_MAX, &v));
    EXPECT_EQ(v, INT64_MIN);
}

TEST(ToolOptions, AddressDigitsAndMemoryValues)
{
    struct Case
    {
        const char *text;
        bool digits;  // as an address, station or count inside V100:4@2
        bool value;   // as a value written to memory, 0x.. or decimal
        int64_t number;
    };
    // Within -32768..65535, the range of a register's value.
    const Case cases[] = {
        { "0", true, true, 0 },          { "65535", true, true, 65535 }, { "0x10", false, true, 16 },
        { "0XfFfF", false, true, 65535 }, { "-32768", false, true, -32768 }, { "+5", false, true, 5 },
        { "010", true, true, 10 },       { " 5", false, false, 0 },      { "5 ", false, false, 0 },
        { "65536", false, false, 0 },    { "0x10000", false, false, 0 }, { "", false, false, 0 },
        { "12a", false, false, 0 },      { "99999999999999999999", false, false, 0 },
    };
    for (const Case &c : cases) {
        int64_t v = -42;
        EXPECT_EQ(lnserial::ParseDigits(c.text, 0, 65535, &v), c.digits) << "'" << c.text << "'";
        if (c.digits) {
            EXPECT_EQ(v, c.number) << "'" << c.text << "'";
        }
        v = -42;
        // A leading 0 reads as octal among values, as it always has.
        const bool octal = std::string(c.text) == "010";
        EXPECT_EQ(lnserial::ParseInteger(c.text, 0, -32768, 65535, &v), c.value) << "'" << c.text << "'";
        EXPECT_EQ(v, c.value ? (octal ? 8 : c.number) : -42) << "'" << c.text << "'";
    }
}

TEST(ToolOptions, RealNumbersAreFiniteDecimalAndWhole)
{
    const struct
    {
        const char *text;
        double value;
    } good[] = { { "0.25", 0.25 }, { "1e-3", 0.001 }, { "-0.5", -0.5 }, { "+2", 2 },
                 { ".5", 0.5 },    { "5.", 5 },       { "1E3", 1000 },  { "2e+1", 20 } };
    for (const auto &g : good) {
        double v = -42;
        EXPECT_TRUE(lnserial::ParseReal(g.text, &v)) << "'" << g.text << "'";
        EXPECT_EQ(v, g.value) << "'" << g.text << "'";
    }
    // strtod alone takes the hexadecimal, spaced and worded ones.
    for (const char *bad : { "",      "x", "0.5s", "inf", "nan", "1e999", "0x1", "0X1p3", " 1",       "1 ",
                             "\t0.5", "+", ".",    "-.",  "1e",  "1e+",   "--1", "1.2.3", "infinity", "1,5" }) {
        double v = -42;
        EXPECT_FALSE(lnserial::ParseReal(bad, &v)) << "'" << bad << "'";
        EXPECT_EQ(v, -42) << "'" << bad << "': left as it was";
    }
}
