// The driver and the simulated controller over a pseudo-terminal: reads of
// every area, writes, one-shot reads, a pulled cable, late and damaged
// replies, exception replies, several stations.
#include "link_fixture.h"
#include "modbus_frame.h"
#include "wait_until.h"

#include <algorithm>
#include <chrono>
#include <thread>

using lnpoll::Completion;
using lnpoll::Exchange;
using lnpoll::PassResult;
using lnpoll::Variable;

namespace {

struct AreaCase
{
    const char *area;
    int largest;  // the editor's largest address
};

const AreaCase kAreas[] = {
    { "X", 1023 }, { "Y", 1023 }, { "M", 12286 }, { "SM", 214 }, { "S", 2047 }, { "T", 1023 }, { "C", 255 },
    { "AI", 255 }, { "AQ", 255 }, { "V", 14846 }, { "TCV", 1023 }, { "CCV", 255 }, { "SV", 153 },
};

int Pattern(int area, int address)
{
    return (area * 4099 + address * 37 + 11) & 0xFFFF;
}

void FillController(lnsim::Simulator &sim, int station = -1, int salt = 0)
{
    for (size_t a = 0; a < sizeof kAreas / sizeof kAreas[0]; ++a) {
        const lnsim::Area *area = lnsim::FindArea(kAreas[a].area);
        for (int i = 0; i < area->size; ++i) {
            const int v = Pattern(static_cast<int>(a) + salt, i);
            if (area->kind == lnsim::AreaKind::Bit)
                sim.setBit(area->name, i, (v >> 3) & 1, station);
            else
                sim.setWord(area->name, i, v, station);
        }
    }
}

bool Has(const std::vector<Completion> &list, int type, int id, int status)
{
    return std::any_of(list.begin(), list.end(), [&](const Completion &c) {
        return c.requestType == type && c.requestId == id && c.status == status;
    });
}

} // namespace

TEST(Link, EveryAreaReadsWhatTheControllerHolds)
{
    Link link;
    ASSERT_TRUE(link.ok);
    FillController(*link.sim);
    // The start of each area, its last addresses, and a spot in between.
    std::vector<std::string> texts;
    for (const AreaCase &a : kAreas) {
        texts.push_back(std::string(a.area) + "0:20");
        texts.push_back(std::string(a.area) + std::to_string(a.largest / 2 + 3) + ":5");
        texts.push_back(std::string(a.area) + std::to_string(a.largest - 2) + ":3");
    }
    const std::vector<Variable> vars = link.vars(texts);
    ASSERT_GT(link.engine->setVariables(vars), 13);

    const PassResult r = link.engine->pass(10000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.frames, link.engine->blocks());
    for (const Variable &v : vars)
        EXPECT_EQ(link.engine->values(v), link.controller(v)) << v.text;

    // A second poll pass picks up the controller's new values.
    link.sim->setWord("V", 14846, 4242);
    link.sim->setBit("M", 12286, !link.sim->bit("M", 12286));
    EXPECT_TRUE(link.engine->pass(10000).ok);
    for (const Variable &v : vars)
        EXPECT_EQ(link.engine->values(v), link.controller(v)) << v.text;
}

TEST(Link, WritesLandInTheController)
{
    LinkSettings s;
    s.block = 4;  // V300:10 goes out as three requests: 4, 4 and 2 registers
    Link link(s);
    ASSERT_TRUE(link.ok);
    const char *const writes[] = {
        "M5=1", "Y0:4=1,0,1,1", "S2047=1", "T3=1", "C255=1", "SM214=1",
        "V300:10=1,2,3,4,5,6,7,8,9,65535", "AQ0=0xBEEF", "TCV1023=7", "CCV17=-1", "SV153=153", "V14846=14846",
    };
    link.sim->setBit("Y", 1, true);  // the write of 0 must clear it
    std::vector<std::pair<int, Variable>> queued;
    for (const char *text : writes) {
        const Variable v = link.var(text, true);
        const int id = link.engine->write(v);
        ASSERT_GE(id, 0) << text;
        queued.emplace_back(id, v);
    }
    ASSERT_TRUE(link.engine->settle(10000));
    const std::vector<Completion> done = link.engine->takeCompletions();
    EXPECT_EQ(done.size(), queued.size());  // one callback per write, however many requests it took
    for (const auto &q : queued) {
        EXPECT_TRUE(Has(done, 0, q.first, LN_STATUS_COMPLETED)) << q.second.text;
        EXPECT_EQ(link.controller(q.second), q.second.values) << q.second.text;
    }
    EXPECT_EQ(link.sim->word("V", 310), 0);  // nothing beyond the write
}

TEST(Link, OneShotReadsBringTheControllerValues)
{
    LinkSettings s;
    s.block = 10;
    Link link(s);
    ASSERT_TRUE(link.ok);
    FillController(*link.sim);
    link.engine->setVariables(link.vars({ "V0:2" }));
    const std::vector<Variable> onces = link.vars({ "V300:25", "M3:5", "X1000:20", "SV150:4" });
    std::vector<int> ids;
    for (const Variable &v : onces) {
        ids.push_back(link.engine->readOnce(v));
        ASSERT_GE(ids.back(), 0) << v.text;
        EXPECT_NE(link.engine->values(v), link.controller(v)) << v.text << ": read before it was asked for";
    }
    ASSERT_TRUE(link.engine->settle(10000));
    const std::vector<Completion> done = link.engine->takeCompletions();
    EXPECT_EQ(done.size(), onces.size());  // V300:25 is three requests and one callback
    for (size_t i = 0; i < onces.size(); ++i) {
        EXPECT_TRUE(Has(done, lnpoll::kOnceRequestType, ids[i], LN_STATUS_COMPLETED)) << onces[i].text;
        EXPECT_EQ(link.engine->values(onces[i]), link.controller(onces[i])) << onces[i].text;
    }
}

TEST(Link, PulledCableGivesUpThenPollingRecovers)
{
    LinkSettings s;
    s.retries = 1;
    s.timeoutS = 0.4;  // six requests time out below
    Link link(s);
    ASSERT_TRUE(link.ok);
    const std::vector<Variable> vars = link.vars({ "V0:2", "M0:8" });
    link.engine->setVariables(vars);
    link.sim->setWord("V", 0, 11);
    ASSERT_TRUE(link.engine->pass(5000).ok);
    EXPECT_TRUE(link.engine->linkUp());

    link.sim->stop();
    const Variable w = link.var("V10=5", true);
    const int id = link.engine->write(w);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(link.engine->settle(5000));
    EXPECT_TRUE(Has(link.engine->takeCompletions(), 0, id, LN_STATUS_GIVEN_UP));
    const PassResult down = link.engine->pass(5000);
    EXPECT_TRUE(down.complete);
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.giveUps, 2);
    EXPECT_EQ(down.frames, 4);  // each block sent twice: once and one retry
    EXPECT_FALSE(link.engine->linkUp());
    EXPECT_EQ(link.sim->word("V", 10), 0);

    link.sim->setWord("V", 0, 22);
    link.sim->start();
    const PassResult up = link.engine->pass(5000);
    EXPECT_TRUE(up.ok);
    EXPECT_TRUE(link.engine->linkUp());
    EXPECT_EQ(link.engine->values(vars[0]), (std::vector<int>{ 22, 0 }));
}

TEST(Link, LateReplyIsRetriedWithoutShiftingLaterExchanges)
{
    Link link;
    ASSERT_TRUE(link.ok);
    FillController(*link.sim);
    // Blocks of one length, so a reply one exchange late would be accepted
    // for the wrong block and every block would show its neighbour's values.
    const std::vector<Variable> vars = link.vars({ "V0:4", "V100:4", "V200:4", "V300:4" });
    ASSERT_EQ(link.engine->setVariables(vars), 4);
    // The first reply misses its timeout and comes with the retry's answer
    // glued behind it: that answer must be dropped, not taken for V100:4.
    link.sim->holdReplies(1);
    std::vector<Exchange> seen;
    link.engine->onExchange = [&](const Exchange &e) { seen.push_back(e); };
    const PassResult late = link.engine->pass(5000);
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.retries, 1);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].received.isEmpty());
    EXPECT_EQ(seen[1].sent, seen[0].sent);
    EXPECT_EQ(seen[2].discarded, seen[1].replyLength);  // the retry's answer, before V100:4 went out
    EXPECT_EQ(link.engine->counters().stale, seen[1].replyLength);
    for (const Variable &v : vars)
        EXPECT_EQ(link.engine->values(v), link.controller(v)) << v.text;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(link.engine->pass(5000).ok);
    EXPECT_EQ(link.engine->counters().stale, seen[1].replyLength);
}

TEST(Link, CorruptedReplyIsRetried)
{
    Link link;
    ASSERT_TRUE(link.ok);
    FillController(*link.sim);
    const std::vector<Variable> vars = link.vars({ "V0:8", "M0:16" });
    link.engine->setVariables(vars);
    std::vector<Exchange> seen;
    link.engine->onExchange = [&](const Exchange &e) { seen.push_back(e); };
    link.sim->corruptReplies(1);
    const PassResult r = link.engine->pass(5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.retries, 1);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].code, LN_DATACOM_RETRY);
    EXPECT_EQ(seen[0].received.size(), seen[0].replyLength);  // the right length, a bad CRC
    EXPECT_EQ(seen[1].sent, seen[0].sent);
    for (const Variable &v : vars)
        EXPECT_EQ(link.engine->values(v), link.controller(v)) << v.text;
}

TEST(Link, ExceptionReplyIsGivenUpAndTheRestIsRead)
{
    LinkSettings s;
    s.retries = 1;
    Link link(s);
    ASSERT_TRUE(link.ok);
    FillController(*link.sim);
    // Past the end of V: no area holds it, so the controller answers
    // exception 02, which the driver judges by its length.
    Variable beyond;
    beyond.area = "V";
    beyond.address = 14845;
    beyond.count = 4;
    const std::vector<Variable> vars = { link.var("V0:2"), beyond, link.var("M0:8") };
    ASSERT_EQ(link.engine->setVariables(vars), 3);
    std::vector<Exchange> seen;
    link.engine->onExchange = [&](const Exchange &e) { seen.push_back(e); };
    const PassResult r = link.engine->pass(5000);
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.giveUps, 1);
    std::vector<Exchange> refused;
    for (const Exchange &e : seen) {
        if (e.address == beyond.address)
            refused.push_back(e);
        else
            EXPECT_EQ(e.code, LN_DATACOM_GOOD) << e.area << e.address;
    }
    ASSERT_EQ(refused.size(), 2u);  // sent, and sent once more
    const QByteArray exception("\x01\x83\x02", 3);
    for (const Exchange &e : refused)
        EXPECT_EQ(e.received.left(3), exception);
    EXPECT_EQ(refused[0].code, LN_DATACOM_RETRY);
    EXPECT_EQ(refused[1].code, GetDriverReturnValue(0, LN_OUTCOME_WRONG_LENGTH));
    EXPECT_NE(lnpoll::DescribeOutcome(refused[1]).find("exception 02"), std::string::npos);
    EXPECT_EQ(link.engine->values(vars[0]), link.controller(vars[0]));
    EXPECT_EQ(link.engine->values(vars[2]), link.controller(vars[2]));
}

TEST(Link, StationsAreKeptApart)
{
    LinkSettings s;
    s.stations = { 1, 2 };
    s.multi = true;
    Link link(s);
    ASSERT_TRUE(link.ok);
    FillController(*link.sim, 1, 0);
    FillController(*link.sim, 2, 5);
    const std::vector<Variable> vars = link.vars({ "V100:4@1", "V100:4@2", "M0:8@2", "M0:8@1", "SV0:3@2" });
    ASSERT_EQ(link.engine->setVariables(vars), 5);
    ASSERT_TRUE(link.engine->pass(5000).ok);
    for (const Variable &v : vars)
        EXPECT_EQ(link.engine->values(v), link.controller(v)) << v.text;
    EXPECT_NE(link.engine->values(vars[0]), link.engine->values(vars[1]));

    const int untouched = link.sim->word("V", 100, 1);
    const int mine = link.engine->write(link.var("V100@2=7", true));
    const int all = link.engine->write(link.var("V50@0=9", true));  // broadcast: no reply awaited
    ASSERT_TRUE(link.engine->settle(5000));
    const std::vector<Completion> done = link.engine->takeCompletions();
    EXPECT_TRUE(Has(done, 0, mine, LN_STATUS_COMPLETED));
    EXPECT_TRUE(Has(done, 0, all, LN_STATUS_COMPLETED));
    EXPECT_EQ(link.sim->word("V", 100, 2), 7);
    EXPECT_EQ(link.sim->word("V", 100, 1), untouched);
    EXPECT_EQ(link.sim->word("V", 50, 1), 9);
    EXPECT_EQ(link.sim->word("V", 50, 2), 9);
    ASSERT_TRUE(link.engine->pass(5000).ok);
    EXPECT_EQ(link.engine->values(vars[1]).front(), 7);
    EXPECT_EQ(link.engine->values(vars[0]).front(), untouched);
}

TEST(Link, SecondHostOnTheLineIsRefused)
{
    Link link;
    ASSERT_TRUE(link.ok);
    lnpoll::RtuLine other;
    lnpoll::LineSettings s;
    s.device = link.sim->devicePath();
    std::string message;
    EXPECT_EQ(other.open(s, &message), lnpoll::OpenError::Busy);
    EXPECT_NE(message.find("busy"), std::string::npos) << message;
}

// A request of a known function ends at its length, not at a pause: a
// loaded host may hand one over in pieces with more than the frame silence
// (2 ms at 19200 baud) between them.
TEST(Controller, ARequestWithAPauseInsideIsAnsweredWhole)
{
    lnsim::Simulator sim;  // the shortest gap: 2 ms
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    lnpoll::RtuLine line;
    lnpoll::LineSettings s;
    s.device = sim.devicePath();
    ASSERT_EQ(line.open(s, &message), lnpoll::OpenError::None) << message;
    sim.setWord("V", 7, 0x0102);
    // Read V7 (holding register 0x0207) of station 1; its reply 01 03 02 01 02.
    const QByteArray read = lnserial::WithCrc(QByteArray("\x01\x03\x02\x07\x00\x01", 6));
    const QByteArray answer = lnserial::WithCrc(QByteArray("\x01\x03\x02\x01\x02", 5));
    for (int cut : { 1, 3, 7 }) {
        ASSERT_TRUE(line.send(read.left(cut)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(line.send(read.mid(cut)));
        EXPECT_EQ(line.receive(answer.size(), 5000000).toHex(), answer.toHex()) << "cut after " << cut;
    }
    EXPECT_EQ(sim.stats().badFrames, 0);

    // A request cut off for good: the host's retry after a pause is answered
    // at once, and the piece counts as a bad frame.
    ASSERT_TRUE(line.send(read.left(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(line.send(read));
    EXPECT_EQ(line.receive(answer.size(), 5000000).toHex(), answer.toHex());
    EXPECT_EQ(sim.stats().badFrames, 1);
    // One that never completes is dropped once nothing more comes.
    ASSERT_TRUE(line.send(read.left(4)));
    EXPECT_TRUE(WaitUntil([&] { return sim.stats().badFrames == 2; }));
    ASSERT_TRUE(line.send(read));
    EXPECT_EQ(line.receive(answer.size(), 5000000).toHex(), answer.toHex());
}

// Raw frames to the controller: what it answers, and what it refuses.
TEST(Controller, AnswersWithTheExceptionsOfARealController)
{
    lnsim::Options o;
    o.stations = { 1, 3 };
    lnsim::Simulator sim(o);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    lnpoll::RtuLine line;
    lnpoll::LineSettings s;
    s.device = sim.devicePath();
    ASSERT_EQ(line.open(s, &message), lnpoll::OpenError::None) << message;
    sim.setWord("CCV", 1, 0x1234, 3);

    auto frame = [](std::initializer_list<int> bytes) {
        QByteArray f;
        for (int b : bytes)
            f.append(static_cast<char>(b));
        return lnserial::WithCrc(f);
    };
    struct Case
    {
        const char *what;
        QByteArray request;
        QByteArray replyStart;  // empty: no reply
    };
    const Case cases[] = {
        { "read CCV1 of station 3", frame({ 3, 0x03, 0x40, 0x01, 0, 1 }), QByteArray("\x03\x03\x02\x12\x34", 5) },
        { "read input registers", frame({ 1, 0x04, 0, 0, 0, 1 }), QByteArray("\x01\x84\x01", 3) },
        { "a function it lacks", frame({ 1, 0x2B, 0x0E, 1, 0 }), QByteArray("\x01\xAB\x01", 3) },
        { "coils between X and Y", frame({ 1, 0x01, 0x05, 0x00, 0, 8 }), QByteArray("\x01\x81\x02", 3) },
        { "coils across the end of S", frame({ 1, 0x01, 0x77, 0xF8, 0, 16 }), QByteArray("\x01\x81\x02", 3) },
        { "registers across V into TCV", frame({ 1, 0x03, 0x3B, 0xFE, 0, 4 }), QByteArray("\x01\x83\x02", 3) },
        { "a write to the inputs X", frame({ 1, 0x05, 0, 0, 0xFF, 0 }), QByteArray("\x01\x85\x02", 3) },
        { "a write to the inputs AI", frame({ 1, 0x06, 0, 0, 0, 1 }), QByteArray("\x01\x86\x02", 3) },
        { "a station not served", frame({ 9, 0x03, 0x02, 0, 0, 1 }), QByteArray() },
        { "a bad CRC", frame({ 1, 0x03, 0x02, 0, 0, 1 }).left(7) + QByteArray(1, 0), QByteArray() },
    };
    for (const Case &c : cases) {
        line.quiet(100000);
        const lnsim::Stats before = sim.stats();
        ASSERT_TRUE(line.send(c.request));
        QByteArray reply;
        if (c.replyStart.isEmpty()) {
            // Silence is only proved once the controller has dropped the frame;
            // then anything it had sent would already be waiting.
            EXPECT_TRUE(WaitUntil([&] {
                const lnsim::Stats now = sim.stats();
                return now.ignored + now.badFrames > before.ignored + before.badFrames;
            })) << c.what << ": the controller never dropped the frame";
            EXPECT_EQ(sim.stats().replies, before.replies) << c.what;
            reply = line.receive(-1, 0);
        } else {
            reply = line.receive(-1, 5000000);  // a loaded machine may take its time
        }
        EXPECT_EQ(reply.left(c.replyStart.size()), c.replyStart) << c.what << ": " << lnpoll::Hex(reply);
        EXPECT_EQ(reply.isEmpty(), c.replyStart.isEmpty()) << c.what;
    }
}
