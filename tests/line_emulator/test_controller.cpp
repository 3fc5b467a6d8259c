// The simulated controller on the line's slave side, as the integration
// tests and benchmarks use it: a request goes over the wire, its reply comes
// back, and the log shows both frames and the controller's turnaround.
#include "line_fixture.h"
#include "ln_sim.h"
#include "modbus_frame.h"

namespace {

using lnserial::WithCrc;

TEST(Controller, AnswersOverTheLineAndTheLogShowsTheExchange)
{
    Bench b(Options(9600));
    ASSERT_TRUE(b.started);
    lnsim::Options so;
    // The controller ends a request at its length; the pause it allows inside
    // one covers this machine's scheduling of the line's thread.
    so.minGapMs = 20;
    lnsim::Simulator sim(so);
    std::string error;
    // Parity 'N': a pty takes no parity bit, and the controller's own set-up
    // refuses one; the wire's timing is the line's 8E1 all the same.
    ASSERT_TRUE(sim.openDevice(b.line->slaveLink(), 9600, 'N', 1, &error)) << error;
    sim.setWord("V", 0, 1234);
    sim.setWord("V", 1, 42);

    const Bytes request = WithCrc(Bytes{ 1, 0x03, 0x02, 0x00, 0x00, 0x02 });
    b.master->send(request);
    const Bytes reply = b.master->receive(9);
    EXPECT_EQ(reply, WithCrc(Bytes{ 1, 0x03, 4, 0x04, 0xD2, 0x00, 42 }));

    const auto frames = lnline::SplitFrames(lnline::ReadLog(b.logPath), b.format);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].dir, 'M');
    EXPECT_EQ(frames[0].bytes, request);
    EXPECT_EQ(frames[1].dir, 'S');
    EXPECT_EQ(frames[1].bytes, reply);
    const auto turnarounds = lnline::TurnaroundsNs(frames, b.format);
    ASSERT_EQ(turnarounds.size(), 1u);
    EXPECT_GE(turnarounds[0], 0);
}

} // namespace
