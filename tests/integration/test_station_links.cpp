// ln-poll on a multi-drop line where one station is dead, as a user runs it:
// the start-up check asks the stations named, the dead one goes silent once,
// the healthy one's values stay valid in every pass, and the exit summary
// names the station that failed.
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(StationLinks, ADeadStationGoesSilentAndLeavesTheOtherValid)
{
    lnsim::Options so;
    so.stations = { 17 };
    lnsim::Simulator sim(so);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    std::string out, err;
    const int status = Process::Run(LN_POLL_PATH,
                                    // Roomy for 17 on a loaded machine; 18 costs its three
                                    // tries in each of the first three passes only.
                                    { sim.devicePath(), "--multi", "--echo", "auto", "--count", "12", "-l", "20", "-o",
                                      "0.5", "--late-guard", "0", "V0:2@17", "V10:2@18" },
                                    &out, &err);
    EXPECT_EQ(status, 1) << err;  // station 18's reads failed
    // The start-up check asked the stations named, and only 18 was silent.
    EXPECT_EQ(Count(err, "station 18 does not answer"), 1u) << err;
    EXPECT_EQ(Count(err, "station 1 "), 0u) << err;
    EXPECT_EQ(Count(err, "station 18 silent: tried every 10 s\n"), 1u) << err;
    EXPECT_NE(err.find("ln-poll: station 18: 3 requests given up; its link went down 1 time; "), std::string::npos)
        << err;
    EXPECT_EQ(Count(err, "station 17:"), 0u) << err;
    // Every pass shows station 17's values valid, 18's never read.
    EXPECT_EQ(Count(out, "\npass ") + (out.compare(0, 5, "pass ") == 0), 12u) << out;
    for (size_t at = out.find("  V0@17"); at != std::string::npos; at = out.find("  V0@17", at + 1)) {
        const std::string row = out.substr(at, out.find('\n', at) - at);
        EXPECT_EQ(row.find("--"), std::string::npos) << row;
    }
    EXPECT_EQ(Count(out, "V10..V11@18      (no value: never read)"), 12u) << out;
    const std::string last = out.substr(out.rfind("pass 12"));
    EXPECT_NE(last.find("1 skipped  link @17 up, @18 DOWN (silent)"), std::string::npos) << last;
}
