// ln-poll with a serial device server's address as its device: RTU frames
// over TCP on the loopback address, a dropped connection taken up again, and
// bad addresses refused in one line.
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

std::unique_ptr<lnsim::Simulator> ServeTcp(int port, int v7)
{
    std::unique_ptr<lnsim::Simulator> sim(new lnsim::Simulator);
    std::string message;
    if (!sim->listenTcp("127.0.0.1", port, &message)) {
        ADD_FAILURE() << message;
        return nullptr;
    }
    sim->setWord("V", 7, v7);
    return sim;
}

} // namespace

TEST(RtuOverTcp, PollsAndWritesLikeASerialLine)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { sim->devicePath(), "-1", "--json", "V7", "M0:8", "V100=5" }, &out, &err), 0)
        << err;
    EXPECT_NE(out.find("{\"write\":\"V100=5\",\"status\":1,\"time\":\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"values\":{\"V7\":[77],\"M0:8\":[0,0,0,0,0,0,0,0]},\"valid\":{\"V7\":true,\"M0:8\":true}"),
              std::string::npos)
        << out;
    EXPECT_EQ(sim->word("V", 100), 5);
    EXPECT_EQ(err.find("echo"), std::string::npos) << "a stream has no echo to find out\n" << err;
}

TEST(RtuOverTcp, ADroppedConnectionIsTakenUpAgain)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    const int port = sim->tcpPort();
    Process poll(LN_POLL_PATH, { sim->devicePath(), "--json", "-l", "50", "-o", "0.3", "--retries", "0", "V7" });
    ASSERT_TRUE(poll.waitFor("\"values\":{\"V7\":[77]},\"valid\":{\"V7\":true}")) << poll.out() << poll.err();
    sim.reset();  // the device server goes away, and the connection with it
    ASSERT_TRUE(poll.waitFor("\"valid\":{\"V7\":false}")) << poll.out() << poll.err();
    sim = ServeTcp(port, 88);
    ASSERT_TRUE(sim);
    ASSERT_TRUE(poll.waitFor("\"values\":{\"V7\":[88]},\"valid\":{\"V7\":true}")) << poll.out() << poll.err();
    poll.signal(SIGINT);
    EXPECT_EQ(poll.wait(), 0);
    EXPECT_NE(poll.err().find("went away"), std::string::npos) << poll.err();
    EXPECT_NE(poll.err().find("is back"), std::string::npos) << poll.err();
}

TEST(RtuOverTcp, BadAddressesGetOneLineAndStatusTwo)
{
    // A port nobody listens on: one taken and let go.
    int closedPort;
    {
        std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 0);
        ASSERT_TRUE(sim);
        closedPort = sim->tcpPort();
    }
    struct Case
    {
        std::string device;
        const char *needle;
    };
    const Case cases[] = {
        { "tcp://127.0.0.1", "bad TCP device" },
        { "tcp://:502", "bad TCP device" },
        { "tcp://127.0.0.1:0", "bad TCP device" },
        { "tcp://127.0.0.1:65536", "bad TCP device" },
        { "tcp://127.0.0.1:50x", "bad TCP device" },
        { "tcp://127.0.0.1:" + std::to_string(closedPort), "cannot connect" },
    };
    for (const Case &c : cases) {
        std::string out, err;
        EXPECT_EQ(Process::Run(LN_POLL_PATH, { c.device, "V7" }, &out, &err), 2) << c.device << "\n" << err;
        EXPECT_TRUE(out.empty()) << c.device << "\n" << out;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.device << "\n" << err;
        EXPECT_NE(err.find(c.needle), std::string::npos) << c.device << "\n" << err;
    }
}
