// The server's backend on ln-poll's engine, with the real driver and a
// controller in the test's own process on the test's clock: what a client's
// read gets (the values, "not polled" for a one-shot read, or 0x0B) once a
// block is polled, a write waits or a write was given up.
#include "controller_port.h"
#include "gateway_backend.h"
#include "poll_engine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using lngateway::Lookup;
using testline::Controller;

lnpoll::Variable Var(const char *area, int address, int count, int station = 1)
{
    const AreaInfo *a = lnpoll::FindArea(area);
    lnpoll::Variable v;
    v.area = area;
    v.areaId = a->id;
    v.bit = IsBitArea(a);
    v.address = address;
    v.count = count;
    v.station = station;
    v.text = v.area + std::to_string(address);
    return v;
}

// The engine polling `reads`, with the backend observing it as it does in
// ln-poll: it sees every write, exchange and completion taken.
struct Rig
{
    Rig(Controller *c, const std::vector<lnpoll::Variable> &reads, bool multi = false)
        : engine(Config(c, multi)),
          backend(engine, reads, c->stations)
    {
        std::string message;
        ok = engine.loadDriver(&message) && engine.openLine(&message) == lnpoll::OpenError::None;
        EXPECT_TRUE(ok) << message;
        ok = ok && engine.setVariables(reads) > 0;
    }
    static lnpoll::EngineConfig Config(Controller *c, bool multi)
    {
        lnpoll::EngineConfig config;
        config.serial.device = "controller";
        config.library = LN_LIBRARY_PATH;
        config.clock = testline::Clock;
        config.port = testline::PortsTo(c);
        config.timeoutS = 0.1;
        config.echo = lnpoll::EchoMode::Off;
        config.multi = multi;
        return config;
    }
    bool pass()
    {
        const bool good = engine.pass().ok;
        engine.takeCompletions();
        return good;
    }
    // The backend hands the driver one client request at a time, the next
    // as the last one's completion is taken: settle until none is left.
    bool settle()
    {
        for (int round = 0; round < 64; ++round) {
            if (!engine.settle(60000))
                return false;
            engine.takeCompletions();
            if (engine.pending() == 0)
                return true;
        }
        return false;
    }
    Lookup lookup(int station, AreaId area, int address, int count, std::vector<uint16_t> *values = nullptr)
    {
        std::vector<uint16_t> ignored;
        return backend.lookup(station, area, address, count, values ? values : &ignored);
    }

    lnpoll::PollEngine engine;
    lnpoll::GatewayBackend backend;
    bool ok = false;
};

}  // namespace

// A read reaching one register past the polled block is not the mirror's
// to answer: it goes to the line as a one-shot read, never 0x0B.
TEST(GatewayBackend, OnePastAPolledBlockIsNotPolled)
{
    Controller c;
    for (int i = 0; i < 11; ++i)
        c.registers[{ 1, 0x0200 + i }] = 100 + i;
    Rig rig(&c, { Var("V", 0, 10) });
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.pass());
    std::vector<uint16_t> values;
    ASSERT_EQ(rig.lookup(1, AREA_V, 0, 10, &values), Lookup::Values);
    EXPECT_EQ(values, std::vector<uint16_t>({ 100, 101, 102, 103, 104, 105, 106, 107, 108, 109 }));
    EXPECT_EQ(rig.lookup(1, AREA_V, 0, 11), Lookup::NotPolled);
    EXPECT_EQ(rig.lookup(1, AREA_V, 9, 2), Lookup::NotPolled);
}

// A write waiting for one station leaves another station's values alone.
TEST(GatewayBackend, AWriteWaitingAtOneStationLeavesAnotherServed)
{
    Controller c;
    c.stations = { 1, 2 };
    Rig rig(&c, { Var("V", 0, 4, 1), Var("V", 0, 4, 2) }, true);
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.pass());
    ASSERT_GE(rig.backend.queueWrite(2, AREA_V, 1, { 5 }), 0);
    EXPECT_EQ(rig.lookup(2, AREA_V, 0, 4), Lookup::NotValid);
    EXPECT_EQ(rig.lookup(1, AREA_V, 0, 4), Lookup::Values);
    ASSERT_TRUE(rig.settle());
}

// Bits a block reads along between two variables are polled too: served
// from the mirror, not read again on the line. Bit blocks go by bytes on
// the line, variables and ranges by bits.
TEST(GatewayBackend, TheBitsABlockReadsAlongAreServedFromTheMirror)
{
    Controller c;
    c.coils[{ 1, 0x0C00 + 5 }] = 1;
    Rig rig(&c, { Var("M", 0, 1), Var("M", 15, 1) });
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.pass());
    std::vector<uint16_t> values;
    ASSERT_EQ(rig.lookup(1, AREA_M, 4, 4, &values), Lookup::Values);
    EXPECT_EQ(values, std::vector<uint16_t>({ 0, 1, 0, 0 }));
}

// A one-shot read is answered from the mirror once it is read; only a write
// to its own range at its own station can overtake it there.
TEST(GatewayBackend, AWriteAtAnotherStationOvertakesNoRead)
{
    Controller c;
    c.stations = { 1, 2 };
    c.registers[{ 1, 0x0200 + 100 }] = 42;
    Rig rig(&c, { Var("V", 0, 1, 1) }, true);
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.pass());
    const int read = rig.backend.queueOnce(1, AREA_V, 100, 1);
    ASSERT_GE(read, 0);
    ASSERT_GE(rig.backend.queueWrite(2, AREA_V, 100, { 7 }), 0);
    ASSERT_TRUE(rig.settle());
    std::vector<lngateway::FinishedRequest> finished;
    rig.backend.takeFinished(&finished);
    ASSERT_EQ(finished.size(), 2u);
    for (const lngateway::FinishedRequest &f : finished) {
        EXPECT_TRUE(f.done) << "request " << f.id;
        if (f.id == read) {
            EXPECT_EQ(f.values, std::vector<uint16_t>({ 42 }));
        }
    }
}

// A coil write given up while the cable was pulled makes its coil not
// valid until the block that holds it is read well again; a block of bits
// goes by bytes on the line, and all 16 of its bits are read again.
TEST(GatewayBackend, AGivenUpCoilWriteIsValidAgainOnceItsBlockIsRead)
{
    Controller c;
    c.coils[{ 1, 0x0C00 + 3 }] = 1;
    Rig rig(&c, { Var("M", 0, 16) });
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.pass());
    c.silent = true;
    ASSERT_GE(rig.backend.queueWrite(1, AREA_M, 8, { 1 }), 0);
    ASSERT_TRUE(rig.settle());
    std::vector<lngateway::FinishedRequest> finished;
    rig.backend.takeFinished(&finished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].done);
    EXPECT_EQ(rig.lookup(1, AREA_M, 8, 1), Lookup::NotValid);

    c.silent = false;
    ASSERT_TRUE(rig.pass());
    std::vector<uint16_t> values;
    ASSERT_EQ(rig.lookup(1, AREA_M, 0, 16, &values), Lookup::Values);
    EXPECT_EQ(values, std::vector<uint16_t>({ 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
}
