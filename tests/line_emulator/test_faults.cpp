// Adapter faults: echo, chunked delivery with a latency timer, noise, drops.
#include "line_fixture.h"

namespace {

TEST(Faults, AnEchoingAdapterHandsTheMasterItsOwnBytesToo)
{
    lnline::LineOptions o = Options(19200);
    o.echo = true;
    Bench b(o);
    ASSERT_TRUE(b.started);
    const Bytes request = Pattern(12), reply = Pattern(7, 1);
    b.master->send(request);
    EXPECT_EQ(b.slave->receive(request.size()), request);
    EXPECT_EQ(b.master->receive(request.size()), request);
    b.slave->send(reply);
    EXPECT_EQ(b.master->receive(reply.size()), reply);

    // The echo is heard with the byte on the wire, never before it.
    const auto sent = b.log('M'), echoed = b.log('E');
    ASSERT_EQ(echoed.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(echoed[i].ns, sent[i].ns);

    b.line->setEcho(false);
    b.master->send(request);
    EXPECT_EQ(b.slave->receive(request.size()), request);
    b.slave->send(reply);
    EXPECT_EQ(b.master->receive(reply.size()), reply) << "no echo once it is turned off";
    EXPECT_EQ(b.line->stats().echoed, 12);
}

TEST(Faults, AUsbAdapterDeliversInChunksAndTheRestAfterItsLatency)
{
    const int chunk = 16, latencyMs = 20;
    lnline::LineOptions o = Options(115200);
    o.chunk = chunk;
    o.latencyMs = latencyMs;
    Bench b(o);
    ASSERT_TRUE(b.started);
    const Bytes reply = Pattern(40);
    std::vector<size_t> seen;
    int64_t tailSeenNs = 0;
    b.slave->send(reply);
    const Bytes got = b.master->receive(reply.size(), [&](const Bytes &all) {
        seen.push_back(all.size());
        if (all.size() > 2 * chunk && !tailSeenNs)
            tailSeenNs = b.now();
    });
    ASSERT_EQ(got, reply);
    // Whole chunks only (a slow reader may take two at once), the tail last.
    for (size_t n : seen)
        EXPECT_TRUE(n % chunk == 0 || n == reply.size()) << n;
    // The tail waited for the latency timer from its first byte on the wire.
    const auto onWire = b.log('S');
    ASSERT_EQ(onWire.size(), reply.size());
    EXPECT_GE(tailSeenNs, onWire[2 * chunk].ns + latencyMs * int64_t(1000000));
}

struct FaultCase
{
    const char *name;
    double noise, drop;
};

// What arrived of `sent`, and the line's counts, for a seed.
struct FaultRun
{
    Bytes received;
    lnline::LineStats stats;
};

FaultRun RunFaults(const FaultCase &c, uint64_t seed, const Bytes &sent)
{
    lnline::LineOptions o = Options(115200);
    o.noise = c.noise;
    o.drop = c.drop;
    o.seed = seed;
    Bench b(o, false);
    FaultRun r;
    if (!b.started)
        return r;
    b.master->send(sent);
    // Every byte sent is dropped or delivered, and so is every byte inserted.
    const long expected = static_cast<long>(sent.size());
    EXPECT_TRUE(WaitFor([&] {
        const lnline::LineStats s = b.line->stats();
        return s.toSlave + s.dropped == expected + s.inserted;
    }));
    r.stats = b.line->stats();
    r.received = b.slave->receive(static_cast<size_t>(r.stats.toSlave));
    EXPECT_EQ(r.received.size(), static_cast<size_t>(r.stats.toSlave)) << "refused by the pty: " << r.stats.refused;
    return r;
}

TEST(Faults, NoiseAndDropsFollowTheSeed)
{
    const Bytes sent = Pattern(1000);
    const FaultCase cases[] = { { "drop", 0, 0.05 }, { "noise", 0.05, 0 }, { "both", 0.05, 0.05 } };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        const FaultRun first = RunFaults(c, 7, sent), again = RunFaults(c, 7, sent), other = RunFaults(c, 8, sent);
        EXPECT_EQ(first.received, again.received) << "one seed, one outcome";
        EXPECT_NE(first.received, other.received);
        EXPECT_EQ(first.stats.dropped, again.stats.dropped);
        EXPECT_EQ(first.stats.noised, again.stats.noised);
        EXPECT_NE(first.received, sent);
        // Counts of a fair rate: far from none, far from all.
        if (c.drop > 0) {
            EXPECT_GT(first.stats.dropped, 20);
            EXPECT_LT(first.stats.dropped, 100);
        }
        if (c.noise > 0) {
            EXPECT_GT(first.stats.noised, 20);
            EXPECT_LT(first.stats.noised, 100);
        }
        EXPECT_EQ(first.received.size(), sent.size() - first.stats.dropped + first.stats.inserted);
    }
}

} // namespace
