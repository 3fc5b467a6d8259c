// Small things ln-poll prints: the trace's times, what a give-up's code
// means, and a device given without its path.
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

// Each frame's time in ms from the first: a request when it has left, its
// reply after it, the next pass's request after the pause between passes.
TEST(OutputDetails, TheTraceTimesEachFrame)
{
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { "--simulate", "--trace", "--count", "2", "-l", "200", "V0" }, &out, &err), 0)
        << err;
    std::vector<double> requests, replies;
    std::istringstream lines(out);
    std::string line;
    const std::regex frame(" *([0-9]+\\.[0-9]{3}) ([<>]) .*");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, frame))
            (m[2] == ">" ? requests : replies).push_back(std::stod(m[1]));
    ASSERT_EQ(requests.size(), 2u) << out;
    ASSERT_EQ(replies.size(), 2u) << out;
    EXPECT_EQ(requests[0], 0.0) << out;
    for (size_t i = 0; i < 2; ++i)
        EXPECT_GE(replies[i], requests[i]) << out;
    EXPECT_GE(requests[1] - replies[0], 200.0) << out;
}

// "given up (code 41)" sent the reader to the host header.
TEST(OutputDetails, AGiveUpSaysWhatItsCodeMeans)
{
    lnsim::Options so;
    lnsim::Simulator sim(so);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    sim.stop();  // nothing answers
    std::string out, err;
    EXPECT_EQ(Process::Run(LN_POLL_PATH,
                           { sim.devicePath(), "--echo", "off", "--trace", "-1", "-o", "0.05", "--retries", "0", "V0" },
                           &out, &err),
              1)
        << err;
    EXPECT_TRUE(std::regex_search(out, std::regex("given up \\(code (4[1-9]|5[0-2]): no reply\\)"))) << out;
}

// A link such as ln-line makes, given without its path, reads as a variable
// of an unknown area; a word with no address that names a file is the device.
TEST(OutputDetails, AFileGivenWithoutItsPathIsSaidToBeADevice)
{
    char dir[] = "/tmp/ln-words-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/master";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    std::string out, err;
    // ln-poll started in that folder, as a user would: a cross build runs
    // every tool under the emulator, so no shell is put in between.
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(dir), 0);
    const int status = Process::Run(LN_POLL_PATH, { "master", "V0" }, &out, &err);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "ln-poll: 'master' is a file here, not a variable; for it as the device give ./master\n");
    // Where no such file is, the area's message stays.
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { "--simulate", "-1", "master" }, &out, &err), 2);
    EXPECT_NE(err.find("unknown area 'master'"), std::string::npos) << err;
    unlink(file.c_str());
    rmdir(dir);
}
