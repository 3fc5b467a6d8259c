// ln-poll's capture of a line that echoes: the echo probe's copy of its
// request comes back with the answer behind it, and the capture shows the
// copy as one frame, not cut up as if it were replies.
#include "../capture/pcapng_reader.h"
#include "line_emulator.h"
#include "ln_sim.h"
#include "modbus_frame.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

TEST(PollCaptureOnAnEchoingLine, TheProbesCopyIsOneFrame)
{
    char dir[] = "/tmp/ln-poll-capture-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string base = dir;
    lnline::LineOptions lo;
    lo.echo = true;  // a 2-wire adapter
    lnline::LineEmulator line(lo);
    std::string message;
    ASSERT_TRUE(line.start(base + "/master", base + "/slave", &message)) << message;
    lnsim::Options so;
    so.minGapMs = 20;
    lnsim::Simulator sim(so);
    ASSERT_TRUE(sim.openDevice(line.slaveLink(), lo.format.baud, lo.format.parity, lo.format.stopBits, &message))
        << message;
    const std::string file = base + "/line.pcapng";
    std::string out, err;
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { line.masterLink(), "-1", "V0", "--capture", file }, &out, &err), 0) << err;
    const Capture c = ReadCapture(file);
    EXPECT_TRUE(c.valid);
    // The first frame sent is the probe; the first frame heard, its copy.
    ASSERT_GE(c.packets.size(), 3u) << err;
    const CapturedPacket &probe = c.packets[0], &copy = c.packets[1], &answer = c.packets[2];
    EXPECT_EQ(probe.direction, 2u);
    ASSERT_EQ(probe.bytes.size(), 8u);
    EXPECT_EQ(copy.direction, 1u);
    EXPECT_EQ(copy.bytes, probe.bytes);
    // Then the station's answer, whole: one register, a good CRC.
    EXPECT_EQ(answer.direction, 1u);
    EXPECT_EQ(answer.bytes.size(), 7u);
    EXPECT_TRUE(lnserial::CrcGood(answer.bytes.data(), answer.bytes.size()));
    line.stop();
    unlink(line.masterLink().c_str());
    unlink(line.slaveLink().c_str());
    (void)!system(("rm -rf '" + base + "'").c_str());
}
