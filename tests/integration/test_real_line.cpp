// ln-poll on a line as it really is, emulated by ln-line: an adapter that
// echoes, one that delivers in chunks, late and foreign replies, noise, a
// device that goes away, and the silence before every request on the wire.
#include "bench_fixture.h"

#include <algorithm>
#include <cmath>

using lnpoll::Completion;
using lnpoll::PassResult;
using lnpoll::Variable;

namespace {

bool Has(const std::vector<Completion> &list, int id, int status)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const Completion &c) { return c.requestType == 0 && c.requestId == id && c.status == status; });
}

// What the line did, for a failure's message.
std::string Describe(const lnline::LineStats &s)
{
    return ": line carried " + std::to_string(s.toSlave) + " bytes to the controller and " + std::to_string(s.toMaster)
        + " back; garbled " + std::to_string(s.garbled) + " (collisions " + std::to_string(s.collisions)
        + ", settings differing " + std::to_string(s.mismatched) + ")";
}

} // namespace

TEST(RealLine, AnEchoingAdapterNeverAcknowledgesAWriteItself)
{
    BenchSettings s;
    s.line.echo = true;
    s.stopped = true;  // switched off: only the adapter's echo comes back
    s.retries = 1;
    s.timeoutS = 0.3;
    Bench bench(s);
    ASSERT_TRUE(bench.ok);
    EXPECT_TRUE(bench.engine->echoing());
    EXPECT_EQ(bench.noticesWith("echo on"), 1);

    const int id = bench.engine->write(bench.var("V10=5", true));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(bench.engine->settle(20000));
    EXPECT_TRUE(Has(bench.engine->takeCompletions(), id, LN_STATUS_GIVEN_UP));
    EXPECT_EQ(bench.sim->word("V", 10), 0);
    EXPECT_FALSE(bench.engine->linkUp());

    bench.sim->start();
    const std::vector<Variable> vars = bench.vars({ "V0:8", "M0:16", "AQ0:4" });
    bench.fill(vars);
    bench.engine->setVariables(vars);
    EXPECT_TRUE(bench.engine->pass(20000).ok);
    EXPECT_TRUE(bench.mirrorRight(vars));
    const int again = bench.engine->write(bench.var("V10=5", true));
    ASSERT_TRUE(bench.engine->settle(20000));
    EXPECT_TRUE(Has(bench.engine->takeCompletions(), again, LN_STATUS_COMPLETED));
    EXPECT_EQ(bench.sim->word("V", 10), 5);
    EXPECT_EQ(bench.engine->counters().foreign, 0);
}

TEST(RealLine, AQuietAdapterIsFoundNotToEcho)
{
    Bench bench;
    ASSERT_TRUE(bench.ok);
    EXPECT_FALSE(bench.engine->echoing());
    EXPECT_EQ(bench.noticesWith("does not echo"), 1);
}

TEST(RealLine, AUsbAdaptersLatencyCutsNoReply)
{
    BenchSettings s;
    s.line.chunk = 32;
    s.line.latencyMs = 16;
    s.block = 125;
    Bench bench(s);
    ASSERT_TRUE(bench.ok);
    // Replies of 9 to 255 bytes: one chunk, several, and a last one the
    // latency timer hands over.
    const std::vector<Variable> vars = bench.vars({ "V0:2", "V100:32", "M0:64", "V1000:125", "AQ0:4" });
    bench.fill(vars);
    ASSERT_EQ(bench.engine->setVariables(vars), 5);
    for (int i = 0; i < 3; ++i) {
        const PassResult r = bench.engine->pass(20000);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.retries, 0);
        EXPECT_EQ(r.frames, 5);
    }
    EXPECT_TRUE(bench.mirrorRight(vars));
}

TEST(RealLine, ALateReplyOfAnotherStationIsSetAside)
{
    BenchSettings s;
    s.stations = { 1, 2 };
    s.multi = true;
    s.retries = 0;
    s.timeoutS = 0.6;
    s.lateGuardMs = 0;  // the next request goes out at once: the late reply meets it
    Bench bench(s);
    ASSERT_TRUE(bench.ok);
    const std::vector<Variable> vars = bench.vars({ "V100:4@1", "V100:4@2" });
    bench.fill(vars);
    ASSERT_EQ(bench.engine->setVariables(vars), 2);
    bench.sim->delayReplies(900);  // station 1 answers 1.5 times the timeout late
    const PassResult r = bench.engine->pass(20000);
    EXPECT_EQ(r.giveUps, 1);
    EXPECT_EQ(bench.engine->counters().foreign, 1);
    EXPECT_EQ(bench.engine->values(vars[1]), bench.controller(vars[1]));
    EXPECT_EQ(bench.engine->values(vars[0]), std::vector<int>(4, 0));  // nothing of station 2's in station 1's place
    EXPECT_TRUE(bench.engine->pass(20000).ok);
    EXPECT_TRUE(bench.mirrorRight(vars));
}

TEST(RealLine, ALateReplyIsNeverTakenForTheNextRequestsAnswer)
{
    BenchSettings s;
    s.retries = 0;  // every late reply gives a block up, and the next goes out
    s.timeoutS = 0.6;
    Bench bench(s);
    ASSERT_TRUE(bench.ok);
    // Blocks of one length: RTU cannot tell their replies apart.
    const std::vector<Variable> vars = bench.vars({ "V0:4", "V100:4", "V200:4", "V300:4" });
    bench.fill(vars);
    ASSERT_EQ(bench.engine->setVariables(vars), 4);
    std::vector<lnpoll::Exchange> seen;
    bench.engine->onExchange = [&](const lnpoll::Exchange &e) { seen.push_back(e); };
    for (int pass = 0; pass < 3; ++pass) {
        bench.sim->delayReplies(900);  // 1.5 times the timeout
        EXPECT_GE(bench.engine->pass(20000).giveUps, 1);
        for (const Variable &v : vars) {
            const std::vector<int> shown = bench.engine->values(v);
            EXPECT_TRUE(shown == bench.controller(v) || shown == std::vector<int>(4, 0)) << v.text << " shows another block";
        }
    }
    EXPECT_GE(bench.engine->counters().late, 1);  // the defence at work, however loaded the machine
    EXPECT_TRUE(bench.engine->pass(20000).ok);
    EXPECT_TRUE(bench.mirrorRight(vars));
}

TEST(RealLine, ANoiseBurstCostsRetriesAndNoWrongValue)
{
    BenchSettings s;
    s.line.seed = 7;
    s.timeoutS = 0.3;
    s.retries = 3;
    Bench bench(s);
    ASSERT_TRUE(bench.ok);
    const std::vector<Variable> vars = bench.vars({ "V0:16", "M0:32", "AQ0:8", "TCV0:4" });
    bench.fill(vars);
    bench.engine->setVariables(vars);
    ASSERT_TRUE(bench.engine->pass(20000).ok);

    bench.line->setNoise(0.02);
    int retries = 0;
    for (int i = 0; i < 6; ++i) {
        retries += bench.engine->pass(60000).retries;
        EXPECT_TRUE(bench.mirrorRight(vars)) << "pass " << i << " in the noise";
    }
    EXPECT_GT(retries, 0);

    bench.line->setNoise(0);
    bench.engine->pass(20000);  // whatever the burst left on the line is cleared
    const PassResult clean = bench.engine->pass(20000);
    EXPECT_TRUE(clean.ok);
    EXPECT_EQ(clean.retries, 0);
    EXPECT_TRUE(bench.engine->linkUp());
    EXPECT_TRUE(bench.mirrorRight(vars));
}

TEST(RealLine, ADeviceThatGoesAwayIsReopenedAndWritesMadeMeanwhileAreReported)
{
    BenchSettings s;
    s.timeoutS = 0.3;
    s.retries = 1;
    Bench bench(s);
    ASSERT_TRUE(bench.ok);
    const std::vector<Variable> vars = bench.vars({ "V0:4", "M0:8" });
    bench.fill(vars);
    bench.engine->setVariables(vars);
    ASSERT_TRUE(bench.engine->pass(20000).ok);

    bench.line->vanishMaster();
    for (int i = 0; i < 3 && !bench.engine->deviceGone(); ++i)
        bench.engine->pass(20000);
    ASSERT_TRUE(bench.engine->deviceGone());
    EXPECT_FALSE(bench.engine->linkUp());
    for (const Variable &v : vars)
        EXPECT_FALSE(bench.engine->validity(v).valid) << v.text << ": the device is gone";
    const int id = bench.engine->write(bench.var("V20=42", true));
    ASSERT_GE(id, 0);
    EXPECT_FALSE(bench.engine->pass(20000).complete);  // cut short while the device is gone
    EXPECT_EQ(bench.noticesWith("went away"), 1);  // said once, however long it stays away

    bench.line->returnMaster();
    bench.sim->setWord("V", 0, 4242);
    PassResult r;
    for (int i = 0; i < 100 && !r.ok; ++i)
        r = bench.engine->pass(20000);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(bench.engine->linkUp());
    EXPECT_EQ(bench.noticesWith("is back"), 1);
    ASSERT_TRUE(bench.engine->settle(20000));
    EXPECT_TRUE(Has(bench.engine->takeCompletions(), id, LN_STATUS_COMPLETED));
    EXPECT_EQ(bench.sim->word("V", 20), 42);
    EXPECT_EQ(bench.engine->values(vars[0]).front(), 4242);
    EXPECT_EQ(bench.engine->counters().outages, 1);
}

TEST(RealLine, EveryRequestWaitsThreeAndAHalfCharactersOnTheWire)
{
    for (int baud : { 9600, 115200 }) {
        BenchSettings s;
        s.baud = baud;
        s.log = true;
        s.block = 16;
        std::vector<lnline::Frame> frames;
        {
            Bench bench(s);
            ASSERT_TRUE(bench.ok) << baud;
            const std::vector<Variable> vars = bench.vars({ "V0:40", "M0:16", "AQ0:4", "SV0:6" });
            bench.engine->setVariables(vars);
            bench.engine->write(bench.var("V300=1", true));
            bench.engine->readOnce(bench.var("TCV0:3"));
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(bench.engine->pass(20000).ok) << baud << Describe(bench.line->stats());
            EXPECT_TRUE(bench.engine->settle(20000));
            // The line writes its log out after every burst; stopping it
            // first would leave ln-sim on a line gone away, which it does
            // not survive yet.
            bench.engine.reset();
            frames = lnline::SplitFrames(lnline::ReadLog(bench.logPath()), bench.format);
        }
        int requests = 0;
        for (const lnline::Frame &f : frames)
            requests += f.dir == 'M';
        EXPECT_GE(requests, 15) << baud;
        EXPECT_GE(lnline::MinMasterSilenceChars(frames), 3.5) << baud;
        EXPECT_EQ(lnline::GluedFrames(frames), 0) << baud;
    }
}
