// Which request a reply answers, each case in the smallest setting that
// shows it: a reply for another station, function, address or value, or one
// late by half a timeout, is not taken as the answer to this request; and a
// write with one of its records given up is reported given up, not done. A
// test still disabled shows a fault not yet fixed; enable it with its fix.
#include "link_fixture.h"

#include <algorithm>

namespace {

// The first exchange that carried the given request.
lnpoll::Exchange FirstExchange(Link &link, lnpoll::RequestKind kind, int address, int steps = 4)
{
    lnpoll::Exchange e;
    for (int i = 0; i < steps; ++i) {
        if (link.engine->step(&e) && e.kind == kind && e.address == address)
            return e;
    }
    e.code = -1;
    return e;
}

int FirstOutcome(Link &link, lnpoll::RequestKind kind, int address, int steps = 4)
{
    return FirstExchange(link, kind, address, steps).code;
}

bool DoneWithStatus(Link &link, int id, int status)
{
    link.engine->settle(5000);
    const std::vector<lnpoll::Completion> done = link.engine->takeCompletions();
    return std::any_of(done.begin(), done.end(), [&](const lnpoll::Completion &c) {
        return c.requestType == 0 && c.requestId == id && c.status == status;
    });
}

struct ForeignReply
{
    const char *held;   // the write whose reply comes too late
    const char *next;   // the write whose window it lands in
    const char *what;
};

// A single write's reply echoes its request whole: station, function,
// address and value each tell it from the answer to another write.
const ForeignReply kOtherStationOrFunction[] = {
    { "V10@2=111", "V10@1=111", "another station" },
    { "M10@1=1", "V10@1=1", "another function" },
};
const ForeignReply kOtherAddressOrValue[] = {
    { "V10@1=111", "V20@1=111", "another address" },
    { "V10@1=111", "V10@1=222", "another value" },
};

template <size_t N>
void ExpectOwnReplies(const ForeignReply (&cases)[N])
{
    for (const ForeignReply &c : cases) {
        LinkSettings s;
        s.stations = { 1, 2 };
        s.multi = true;
        s.retries = 0;
        s.timeoutS = 0.3;
        Link link(s);
        ASSERT_TRUE(link.ok);
        // The first reply goes out only when the next request comes, in one
        // piece with that request's answer behind it.
        link.sim->holdReplies(1);
        const lnpoll::Variable held = link.var(c.held, true), next = link.var(c.next, true);
        ASSERT_GE(link.engine->write(held), 0);
        EXPECT_NE(FirstOutcome(link, lnpoll::RequestKind::Write, held.address), LN_DATACOM_GOOD) << c.what;
        ASSERT_GE(link.engine->write(next), 0);
        const lnpoll::Exchange e = FirstExchange(link, lnpoll::RequestKind::Write, next.address);
        if (e.code == LN_DATACOM_GOOD) {
            EXPECT_EQ(lnpoll::Hex(e.received), lnpoll::Hex(e.sent))
                << "the reply of " << c.held << " answered " << c.next << " (" << c.what << ")";
        }
    }
}

} // namespace

TEST(ReplyAttribution, WriteReplyOfAnotherStationOrFunctionIsNotTakenAsTheAnswer)
{
    ExpectOwnReplies(kOtherStationOrFunction);
}

// The echoed address and value (or quantity) tell a write's own
// acknowledgement from another write's.
TEST(ReplyAttribution, WriteReplyForAnotherAddressOrValueIsNotTakenAsTheAnswer)
{
    ExpectOwnReplies(kOtherAddressOrValue);
}

TEST(ReplyAttribution, WriteWithARecordGivenUpIsReportedGivenUp)
{
    LinkSettings s;
    s.retries = 0;
    s.timeoutS = 0.3;
    Link link(s);
    ASSERT_TRUE(link.ok);
    // Three bits go out as three records sharing one callback.
    const int id = link.engine->write(link.var("M0:3=1,1,1", true));
    ASSERT_GE(id, 0);
    link.sim->stop();
    EXPECT_NE(FirstOutcome(link, lnpoll::RequestKind::Write, 0, 1), LN_DATACOM_GOOD);
    link.sim->start();
    EXPECT_FALSE(link.sim->bit("M", 0));
    EXPECT_TRUE(DoneWithStatus(link, id, LN_STATUS_GIVEN_UP))
        << "M0 was never written, yet the write was reported done";
}

TEST(ReplyAttribution, ReadReplyLateByHalfATimeoutIsNotTakenForTheNextBlock)
{
    LinkSettings s;
    s.retries = 0;
    s.timeoutS = 0.3;
    Link link(s);
    ASSERT_TRUE(link.ok);
    // Two blocks of the same length, in areas the planner never joins.
    const std::vector<lnpoll::Variable> blocks = link.vars({ "V0:4", "TCV0:4" });
    for (int i = 0; i < 4; ++i) {
        link.sim->setWord("V", i, 0x1100 + i);
        link.sim->setWord("TCV", i, 0x2200 + i);
    }
    ASSERT_EQ(link.engine->setVariables(blocks), 2);
    // A busy controller answers the first block 1.5 timeouts late, inside
    // the window of the second; the second's own answer follows it.
    link.sim->delayReplies(450, 1);
    for (int i = 0; i < 6; ++i) {
        link.engine->step();
        for (const lnpoll::Variable &v : blocks) {
            const std::vector<int> mirror = link.engine->values(v), held = link.controller(v);
            for (size_t k = 0; k < mirror.size(); ++k)
                EXPECT_TRUE(mirror[k] == 0 || mirror[k] == held[k]) << v.area << k << " reads " << mirror[k];
        }
    }
}
