// ln-poll --scan, finding controllers whose settings nobody wrote down: two
// stations behind the emulated line, at a rate and format ln-poll was not
// told (the line garbles while its two ends disagree), and a damaged reply
// told as a hint, never as a find.
#include "line_emulator.h"
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

int Count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Scan, FindsTwoStationsAtSettingsItWasNotTold)
{
    char dir[] = "/tmp/ln-scan-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string base = dir;
    lnline::LineOptions lo;
    lo.format.baud = 38400;
    lo.format.parity = 'N';
    lo.format.stopBits = 2;
    lnline::LineEmulator line(lo);
    std::string message;
    ASSERT_TRUE(line.start(base + "/master", base + "/slave", &message)) << message;
    lnsim::Options so;
    so.stations = { 1, 3 };
    so.minGapMs = 20;
    lnsim::Simulator sim(so);
    ASSERT_TRUE(sim.openDevice(line.slaveLink(), 38400, 'N', 2, &message)) << message;

    // 32 settings by 3 stations: some seconds, more on a loaded or emulated machine.
    Process scan(LN_POLL_PATH, { line.masterLink(), "--scan-settings", "-a", "1-3", "--scan-timeout", "50", "--json" });
    EXPECT_EQ(scan.wait(50), 0) << scan.out() << scan.err();
    std::string out = scan.out(), err;
    EXPECT_NE(out.find("{\"found\":{\"station\":1,\"device\":\"" + line.masterLink()
                       + "\",\"baud\":38400,\"format\":\"8N2\",\"exception\":false}}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"found\":{\"station\":3,"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "\"found\""), 2) << out;
    EXPECT_GT(line.stats().mismatched, 0) << "the settings tried first garbled what passed";

    // At the settings it was told, and with no station there: none found.
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { line.masterLink(), "--scan", "-a", "2", "-b", "38400", "-P", "none", "-s",
                                           "2", "--scan-timeout", "50" },
                           &out, &err),
              1)
        << out << err;
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(err.find("no controller answered on stations 2..2"), std::string::npos) << err;
    unlink(line.masterLink().c_str());
    unlink(line.slaveLink().c_str());
    line.stop();
    rmdir(dir);
}

TEST(Scan, FindsAStationBehindALineThatEchoes)
{
    char dir[] = "/tmp/ln-scan-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string base = dir;
    lnline::LineOptions lo;
    lo.format.parity = 'N';
    lo.echo = true;  // a 2-wire adapter: the request's copy would read as a reply with a bad CRC
    lnline::LineEmulator line(lo);
    std::string message;
    ASSERT_TRUE(line.start(base + "/master", base + "/slave", &message)) << message;
    lnsim::Options so;
    so.minGapMs = 20;
    lnsim::Simulator sim(so);
    ASSERT_TRUE(sim.openDevice(line.slaveLink(), lo.format.baud, 'N', 1, &message)) << message;
    std::string out, err;
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { line.masterLink(), "--scan", "-a", "1-2", "-P", "none" }, &out, &err), 0)
        << err;
    EXPECT_EQ(out, "found station 1 at 19200 8N1\n");
    line.stop();
    unlink(line.masterLink().c_str());
    unlink(line.slaveLink().c_str());
    rmdir(dir);
}

TEST(Scan, AReplyWithABadCrcIsAHintNotAFind)
{
    lnsim::Options so;
    so.stations = { 1, 2 };
    lnsim::Simulator sim(so);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    sim.corruptReplies(1);  // station 1's answer
    std::string out, err;
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { sim.devicePath(), "--scan", "-a", "1-2", "--echo", "off" }, &out, &err), 0) << err;
    EXPECT_EQ(out, "found station 2 at 19200 8E1\n"
                   "hint: 1 reply with a bad CRC or garbled at 19200 8E1 (a wrong format, or noise)\n");
}
