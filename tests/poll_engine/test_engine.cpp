// ln-poll's engine with the real driver, against a controller in the test's
// own process and on the test's clock: what it tells its users (the trace,
// validity, the counters) when the line or the driver says no. What each
// case expects follows from the controller's answers, not from the engine.
#include "controller_port.h"
#include "modbus_frame.h"
#include "poll_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lnpoll::EchoMode;
using lnpoll::PollEngine;
using testline::Controller;

lnpoll::EngineConfig Config(Controller *c, EchoMode echo)
{
    lnpoll::EngineConfig config;
    config.serial.device = "controller";
    config.library = LN_LIBRARY_PATH;
    config.clock = testline::Clock;
    config.port = testline::PortsTo(c);
    config.timeoutS = 0.1;
    config.echo = echo;
    config.maxAgeMs = 600000;  // a value's age never decides here, its link does
    return config;
}

lnpoll::Variable Registers(int address, int count)
{
    lnpoll::Variable v;
    v.area = "V";
    v.areaId = AREA_V;
    v.address = address;
    v.count = count;
    v.text = "V" + std::to_string(address);
    return v;
}

// An engine with its driver loaded and its line open.
struct Rig
{
    explicit Rig(Controller *c, EchoMode echo = EchoMode::Off) : engine(Config(c, echo))
    {
        engine.onExchange = [this](const lnpoll::Exchange &e) { seen.push_back(e); };
        std::string message;
        ok = engine.loadDriver(&message);
        EXPECT_TRUE(ok) << message;
        ok = ok && engine.openLine(&message) == lnpoll::OpenError::None;
        EXPECT_TRUE(ok) << message;
    }
    PollEngine engine;
    std::vector<lnpoll::Exchange> seen;
    bool ok = false;
};

}  // namespace

// The echo probe is answered only by the station: on an echoing line its own
// copy comes back whether the station answers or not, and a trace that
// showed the copy alone as an answer would hide a station that is not there.
TEST(Engine, TheProbesOwnCopyIsNoAnswer)
{
    struct Case
    {
        bool echo, silent;
        int code;
    } cases[] = {
        { true, false, LN_DATACOM_GOOD },
        { true, true, LN_DATACOM_RETRY },
        { false, false, LN_DATACOM_GOOD },
        { false, true, LN_DATACOM_RETRY },
    };
    for (const Case &c : cases) {
        Controller controller;
        controller.echo = c.echo;
        controller.silent = c.silent;
        Rig rig(&controller, EchoMode::Auto);
        ASSERT_TRUE(rig.ok);
        ASSERT_FALSE(rig.seen.empty());
        for (const lnpoll::Exchange &e : rig.seen) {
            EXPECT_EQ(e.kind, lnpoll::RequestKind::Probe);
            EXPECT_EQ(e.code, c.code) << (c.echo ? "echoing, " : "") << (c.silent ? "silent" : "answering") << ": "
                                      << lnpoll::DescribeOutcome(e);
        }
    }
}

// A value is the controller's only while the link is: once the device went
// away, nothing read before is valid again until a good reply after it.
TEST(Engine, AfterTheDeviceWentAwayNoValueIsValidUntilAGoodReply)
{
    Controller controller;
    controller.registers[{ 1, 0x0200 }] = 11;
    Rig rig(&controller);
    ASSERT_TRUE(rig.ok);
    const lnpoll::Variable v = Registers(0, 2);
    ASSERT_EQ(rig.engine.setVariables({ v }), 1);
    ASSERT_TRUE(rig.engine.pass().ok);
    ASSERT_TRUE(rig.engine.validity(v).valid);

    controller.gone = true;
    for (int i = 0; i < 10 && !rig.engine.deviceGone(); ++i)
        rig.engine.step();
    ASSERT_TRUE(rig.engine.deviceGone());
    EXPECT_FALSE(rig.engine.validity(v).valid);

    // Back, but the station does not answer yet: the first exchange fails.
    controller.gone = false;
    controller.silent = true;
    const size_t before = rig.seen.size();
    for (int i = 0; i < 100 && rig.seen.size() == before; ++i)
        rig.engine.step();
    ASSERT_FALSE(rig.engine.deviceGone());
    ASSERT_GT(rig.seen.size(), before);
    EXPECT_EQ(rig.seen.back().code, LN_DATACOM_RETRY);
    EXPECT_FALSE(rig.engine.validity(v).valid) << "shown valid with no good reply since the loss";

    controller.silent = false;
    ASSERT_TRUE(rig.engine.pass().ok);
    EXPECT_TRUE(rig.engine.validity(v).valid);
}

// A write the driver refuses (its range runs past the area) queues nothing
// and changes nothing: the values it would have written hold no one up.
TEST(Engine, ARefusedWriteHoldsNoValue)
{
    Controller controller;
    Rig rig(&controller);
    ASSERT_TRUE(rig.ok);
    const lnpoll::Variable v = Registers(14840, 8);  // the last eight registers of V
    ASSERT_EQ(rig.engine.setVariables({ v }), 1);
    ASSERT_TRUE(rig.engine.pass().ok);
    lnpoll::Variable w = Registers(14846, 3);
    w.values = { 1, 2, 3 };
    EXPECT_EQ(rig.engine.write(w), -1);
    ASSERT_TRUE(rig.engine.pass().ok);
    EXPECT_TRUE(rig.engine.validity(v).valid);
}

// A whole frame ahead of the request's copy on an echoing line answers
// nothing that was asked: it is counted as unexpected, for --stats.
TEST(Engine, AStrayFrameAheadOfTheCopyIsCounted)
{
    Controller controller;
    controller.echo = true;
    Rig rig(&controller, EchoMode::On);
    ASSERT_TRUE(rig.ok);
    ASSERT_EQ(rig.engine.setVariables({ Registers(0, 2) }), 1);
    controller.stray = lnserial::WithCrc(QByteArray("\x01\x83\x02", 3));
    ASSERT_TRUE(rig.engine.pass().ok);
    EXPECT_EQ(rig.engine.counters().unexpected, 1);
}
