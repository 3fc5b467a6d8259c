// A standard output nobody reads must not hold the poll loop: with the pipe
// full, ln-poll goes on polling, so the Modbus TCP server's view follows
// the controller and a client's one-shot read is answered; the lines that
// found no room are counted in the summary.
#include "ln_sim.h"
#include "process.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <csignal>
#include <string>

namespace {

const int kV0 = 0x0200;  // V0's holding register

// One register read through the server; -1 when it gave no good answer.
int ServedRegister(int port, int address)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx)
        return -1;
    modbus_set_response_timeout(ctx, 2, 0);
    uint16_t value = 0;
    int result = -1;
    if (modbus_connect(ctx) == 0 && modbus_set_slave(ctx, 1) == 0
        && modbus_read_registers(ctx, address, 1, &value) == 1)
        result = value;
    modbus_close(ctx);
    modbus_free(ctx);
    return result;
}

}  // namespace

TEST(OutputUnread, ThePollGoesOnWhileNobodyReadsItsOutput)
{
    lnsim::Options so;
    lnsim::Simulator sim(so);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    sim.setWord("V", 5, 1111);
    sim.setWord("V", 200, 77);
    Process poll(LN_POLL_PATH, { sim.devicePath(), "--echo", "off", "--json", "--serve", "0", "-l", "0", "V0:10" });
    poll.leaveOutUnread();
    const std::string serving = "serving Modbus TCP on 127.0.0.1:";
    ASSERT_TRUE(poll.waitForErr(serving)) << poll.err();
    const int port = std::stoi(poll.err().substr(poll.err().find(serving) + serving.size()));
    // A pipe holds 16 pages of 4 KiB; a line that does not fit in a page's
    // rest takes the next, so a full one holds at least 16 pages less a line
    // (its lines are less than 512 bytes).
    ASSERT_TRUE(WaitUntil([&] { return poll.unreadOut() >= 16 * (4096 - 512); }, std::chrono::seconds(60)))
        << poll.unreadOut() << "\n"
        << poll.err();
    // The cycle goes on: 500 passes more, each a line of more than 100
    // bytes, more than the pipe has room for.
    const long before = sim.stats().requests;
    ASSERT_TRUE(WaitUntil([&] { return sim.stats().requests > before + 500; }, std::chrono::seconds(60))) << poll.err();

    // It is alive: the served value follows the controller's.
    sim.setWord("V", 5, 4242);
    EXPECT_TRUE(WaitUntil([&] { return ServedRegister(port, kV0 + 5) == 4242; }, std::chrono::seconds(20)))
        << poll.err();
    // And a register outside the poll list is read for the client.
    EXPECT_EQ(ServedRegister(port, kV0 + 200), 77) << poll.err();

    poll.signal(SIGINT);
    EXPECT_EQ(poll.wait(20), 0) << poll.err();
    EXPECT_NE(poll.err().find(" of standard output): its reader did not take them, and the poll went on without "
                              "waiting\n"),
              std::string::npos)
        << poll.err();
}
