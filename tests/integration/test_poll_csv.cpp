// ln-poll --csv, for a spreadsheet: a header, then one row per pass with
// its time, every value and each variable's validity; nothing else on
// standard output (the write's report goes to standard error).
#include "process.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string &text, char at)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, at))
        out.push_back(field);
    return out;
}

}  // namespace

TEST(PollCsv, AHeaderThenARowPerPass)
{
    std::string out, err;
    ASSERT_EQ(
        Process::Run(LN_POLL_PATH,
                     { "--simulate", "--csv", "--count", "2", "-l", "0", "V100=1234", "V100:2", "V10:hex", "M0:2" },
                     &out, &err),
        0)
        << err;
    const std::vector<std::string> lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "time,pass,V100,V101,V10:hex,M0,M1,V100:2 valid,V10:hex valid,M0:2 valid");
    const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    for (size_t row = 1; row < lines.size(); ++row) {
        const std::vector<std::string> f = Split(lines[row], ',');
        ASSERT_EQ(f.size(), 10u) << lines[row];
        EXPECT_TRUE(std::regex_match(f[0], time)) << f[0];
        EXPECT_EQ(f[1], std::to_string(row));
        EXPECT_EQ(f[2], "1234");  // written before the first pass
        EXPECT_EQ(f[4].substr(0, 2), "0x") << f[4];
        EXPECT_EQ(std::vector<std::string>(f.begin() + 7, f.end()), (std::vector<std::string>{ "1", "1", "1" }));
    }
    EXPECT_NE(err.find("write V100=1234: done (status 1: carried out)\n"), std::string::npos) << err;
    // One shape of standard output at a time.
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { "--simulate", "--csv", "--json", "-1", "V0" }, &out, &err), 2);
    EXPECT_NE(err.find("--csv and --json both shape standard output; give one of them"), std::string::npos) << err;
}
