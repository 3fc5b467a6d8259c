// A value counts as the controller's only while it is fresh: read well after
// the last loss at its station, and younger than the age bound, judged at
// the moment it is shown or served. The engine runs against the plant port
// on a virtual clock, so a pulled cable, noise, a paused process and a dead
// station are exact and cost no wall-clock time.
#include "gateway_backend.h"
#include "link_fixture.h"
#include "plant_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using plant::kMsNs;
using plant::Now;

struct Bench
{
    plant::Plant line;
    std::unique_ptr<lnpoll::PollEngine> engine;
    std::vector<lnpoll::Variable> vars;
    std::vector<std::string> notices;
    std::function<void(const lnpoll::Exchange &)> seen;

    // The variables are handed over before the line opens, as ln-poll does.
    Bench(const std::vector<std::string> &texts, const std::function<void(lnpoll::EngineConfig &)> &set = nullptr,
          std::set<int> absent = {})
    {
        line.absent = std::move(absent);
        lnpoll::EngineConfig c = plant::PlantConfig(&line, LN_LIBRARY_PATH);
        if (set)
            set(c);
        engine.reset(new lnpoll::PollEngine(c));
        engine->onNotice = [this](const std::string &n) { notices.push_back(n); };
        engine->onExchange = [this](const lnpoll::Exchange &e) {
            if (seen)
                seen(e);
        };
        std::string message;
        EXPECT_TRUE(engine->loadDriver(&message)) << message;
        vars = ParseVariables(*engine, texts);
        engine->setVariables(vars);
        EXPECT_EQ(engine->openLine(&message), lnpoll::OpenError::None) << message;
    }
    // One pass, then the host's pause.
    lnpoll::PassResult pass(int64_t pauseMs = 100)
    {
        const lnpoll::PassResult r = engine->pass(-1);
        Now() += pauseMs * kMsNs;
        return r;
    }
    bool valid(size_t i) const { return engine->validity(vars[i]).valid; }
    bool noticed(const std::string &text) const
    {
        return std::count_if(notices.begin(), notices.end(),
                             [&](const std::string &n) { return n.find(text) != std::string::npos; })
             > 0;
    }
};

lngateway::Lookup Serve(lnpoll::GatewayBackend &backend, const lnpoll::Variable &v)
{
    std::vector<uint16_t> values;
    return backend.lookup(v.station, lnpoll::FindArea(v.area)->id, v.address, v.count, &values);
}

// Three blocks; the cable is pulled until one of them is given up, then
// plugged, and one other block is read well: the third, last read before
// the pull, holds values the controller moved on from, and is neither shown
// nor served as good until it is read again.
TEST(Freshness, AfterAPullOnlyABlockReadSinceIsValid)
{
    Bench b({ "V0:4", "V100:4", "V200:4" });
    lnpoll::GatewayBackend backend(*b.engine, b.vars, { 1 });
    for (int i = 0; i < 3; ++i)
        b.pass();
    for (size_t i = 0; i < b.vars.size(); ++i)
        ASSERT_TRUE(b.valid(i)) << b.vars[i].text;

    int givenUp = -1, readSince = -1;
    b.seen = [&](const lnpoll::Exchange &e) {
        if (e.kind != lnpoll::RequestKind::Cyclic)
            return;
        if (e.code != LN_DATACOM_RETRY && e.code != LN_DATACOM_GOOD && givenUp < 0)
            givenUp = e.address;
        if (e.code == LN_DATACOM_GOOD && givenUp >= 0 && readSince < 0)
            readSince = e.address;
    };
    b.line.pulled = true;
    for (int address : { 0, 100, 200 })
        b.line.v(1, address) = 4242;  // the controller moves on meanwhile
    while (givenUp < 0)
        ASSERT_TRUE(b.engine->step());
    b.line.pulled = false;
    while (readSince < 0)
        ASSERT_TRUE(b.engine->step());

    ASSERT_NE(readSince, givenUp);
    for (const lnpoll::Variable &v : b.vars) {
        const bool fresh = v.address == readSince;
        EXPECT_EQ(b.engine->validity(v).valid, fresh) << v.text;
        EXPECT_EQ(Serve(backend, v), fresh ? lngateway::Lookup::Values : lngateway::Lookup::NotValid) << v.text;
    }
}

// Under heavy noise, at every exchange and between passes, a value the
// engine calls valid must be one a peer written from the exchanges alone
// calls valid: its block read well after the station's last give-up, and
// no older than the bound set.
TEST(Freshness, UnderNoiseNoValueIsValidUnreadSinceALossOrPastTheBound)
{
    const int64_t boundMs = 900;
    Bench b({ "V0:4", "V100:4", "V200:4", "V300:4" }, [&](lnpoll::EngineConfig &c) { c.maxAgeMs = boundMs; });
    b.line.noise = 0.3;
    std::map<int, int64_t> goodNs;  // by block address
    int64_t lossNs = -1;
    int checked = 0, judgedValid = 0, givenUp = 0;
    auto check = [&] {
        for (const lnpoll::Variable &v : b.vars) {
            const auto g = goodNs.find(v.address);
            // The engine counts age in whole milliseconds.
            const bool fresh = g != goodNs.end() && g->second > lossNs && Now() - g->second < (boundMs + 1) * kMsNs;
            ASSERT_FALSE(b.engine->validity(v).valid && !fresh)
                << v.text << " valid, read " << (Now() - g->second) / kMsNs << " ms ago, loss "
                << (lossNs < 0 ? -1 : (Now() - lossNs) / kMsNs) << " ms ago";
            ++checked;
            judgedValid += fresh;
        }
    };
    b.seen = [&](const lnpoll::Exchange &e) {
        if (e.code == LN_DATACOM_GOOD && e.kind == lnpoll::RequestKind::Cyclic)
            goodNs[e.address] = Now();
        if (e.code != LN_DATACOM_RETRY && e.code != LN_DATACOM_GOOD) {
            lossNs = Now();
            ++givenUp;
        }
        check();
    };
    for (int pass = 0; pass < 300; ++pass) {
        b.pass(pass % 7 == 0 ? 800 : 100);  // now and then a pause that ages a value past the bound
        check();
    }
    // The run saw what it is about: losses, and values valid in between.
    EXPECT_GT(givenUp, 5);
    EXPECT_GT(judgedValid, checked / 4);
}

// A process paused (SIGSTOP) or a cycle stuck in its output: no exchange
// runs, but time goes on, and at the first answer after it the server says
// 0x0B rather than serve the values of before; the table says how old they are.
TEST(Freshness, AStoppedCycleAgesEveryValuePastTheBound)
{
    Bench b({ "V0:4", "V100:4" }, [](lnpoll::EngineConfig &c) { c.intervalMs = 100; });
    lnpoll::GatewayBackend backend(*b.engine, b.vars, { 1 });
    for (int i = 0; i < 5; ++i)
        b.pass();
    // A healthy line meets the default bound, and a 10 s stall breaks it.
    ASSERT_LT(b.engine->maxAgeMs(), 10000);
    for (const lnpoll::Variable &v : b.vars)
        ASSERT_EQ(Serve(backend, v), lngateway::Lookup::Values) << v.text;

    Now() += 10000 * kMsNs;
    for (const lnpoll::Variable &v : b.vars) {
        EXPECT_EQ(Serve(backend, v), lngateway::Lookup::NotValid) << v.text;
        const lnpoll::Validity state = b.engine->validity(v);
        EXPECT_TRUE(state.tooOld) << v.text;
        EXPECT_GE(state.ageMs, 10000) << v.text;
    }
    // The cycle runs again: each block is good again once it is read.
    ASSERT_TRUE(b.engine->step());
    int good = 0;
    for (const lnpoll::Variable &v : b.vars)
        good += Serve(backend, v) == lngateway::Lookup::Values;
    EXPECT_EQ(good, 1);
}

// On a healthy line every value stays valid from pass to pass, at the end of
// each pause too: the default bound is never too tight.
TEST(Freshness, AHealthyLineAlwaysMeetsTheDefaultBound)
{
    for (int intervalMs : { 0, 100, 1000 }) {
        Bench b({ "V0:32", "V32:32", "V64:32", "V96:8", "V300:2" },
                [&](lnpoll::EngineConfig &c) { c.intervalMs = intervalMs; });
        b.pass(intervalMs);
        for (int pass = 0; pass < 40; ++pass) {
            b.seen = [&](const lnpoll::Exchange &) {
                for (size_t i = 0; i < b.vars.size(); ++i)
                    ASSERT_TRUE(b.valid(i)) << b.vars[i].text << " at interval " << intervalMs;
            };
            b.pass(intervalMs);
            b.seen = nullptr;
            for (size_t i = 0; i < b.vars.size(); ++i)
                ASSERT_TRUE(b.valid(i)) << b.vars[i].text << " after a pause of " << intervalMs;
        }
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Station 18 is dead: station 17 stays valid with its link up, 18 goes
// silent once and is tried every 10 s, and the pass takes what a pass of
// the healthy line takes; when 18 answers again it is polled as before.
TEST(Freshness, ADeadStationHarmsNoOther)
{
    const std::vector<std::string> texts = { "V0:2@17", "V10:4@17", "V0:2@18" };
    auto multi = [](lnpoll::EngineConfig &c) {
        c.multi = true;
        c.station = 17;
        c.intervalMs = 100;
    };
    std::vector<double> normal;
    {
        Bench healthy(texts, multi);
        for (int i = 0; i < 20; ++i)
            normal.push_back(healthy.pass().ms);
    }
    Bench b(texts, multi);
    b.line.absent = { 18 };
    std::vector<int64_t> triesNs;  // the given-up requests to 18 that went on the line
    b.seen = [&](const lnpoll::Exchange &e) {
        if (e.station == 18 && e.code != LN_DATACOM_RETRY && e.code != LN_DATACOM_GOOD)
            triesNs.push_back(Now());
    };
    std::vector<double> dead;
    for (int i = 0; i < 300; ++i) {
        dead.push_back(b.pass().ms);
        EXPECT_TRUE(b.valid(0) && b.valid(1)) << "pass " << i;
        EXPECT_FALSE(b.valid(2)) << "pass " << i;
        EXPECT_TRUE(b.engine->linkUp(17));
        EXPECT_FALSE(b.engine->linkUp(18));
    }
    EXPECT_LE(Median(dead), 1.1 * Median(normal));
    EXPECT_EQ(std::count(b.notices.begin(), b.notices.end(), "station 18 silent: tried every 10 s"), 1);
    ASSERT_GT(triesNs.size(), 4u);
    for (size_t i = 3; i < triesNs.size(); ++i)
        EXPECT_GE(triesNs[i] - triesNs[i - 1], 10000 * kMsNs) << "try " << i;
    const std::map<int, lnpoll::StationLink> links = b.engine->stationLinks();
    EXPECT_EQ(links.at(17).outages, 0);
    EXPECT_EQ(links.at(18).outages, 1);
    EXPECT_GT(links.at(18).skipped, 0);

    b.line.absent.clear();
    const int64_t back = Now();
    while (!b.valid(2) && Now() - back < 15000 * kMsNs)
        b.pass();
    EXPECT_TRUE(b.valid(2));
    EXPECT_TRUE(b.engine->linkUp());
    EXPECT_TRUE(b.noticed("station 18 answers again"));
}

// When every station is silent the line itself is the likelier fault: no
// station is backed off, so the first pass after the plug finds them all.
TEST(Freshness, APulledMultiDropLineBacksNoStationOff)
{
    Bench b({ "V0:2@17", "V0:2@18" }, [](lnpoll::EngineConfig &c) { c.multi = true; });
    b.pass();
    b.line.pulled = true;
    for (int i = 0; i < 6; ++i)
        b.pass();
    b.line.pulled = false;
    b.pass();
    EXPECT_TRUE(b.valid(0));
    EXPECT_TRUE(b.valid(1));
    EXPECT_FALSE(b.noticed("silent"));
}

// The start-up check asks the stations the variables name, not the
// default station no variable names.
TEST(Freshness, TheStartUpCheckAsksTheStationsNamed)
{
    auto probeMulti = [](lnpoll::EngineConfig &c) {
        c.multi = true;
        c.echo = lnpoll::EchoMode::Auto;
    };
    {
        Bench b({ "V0:2@17" }, probeMulti);
        ASSERT_FALSE(b.line.asked.empty());
        EXPECT_EQ(b.line.asked.front(), 17);
        EXPECT_FALSE(b.noticed("does not answer"));
    }
    {
        Bench b({ "V0:2@17", "V0:2@18" }, probeMulti, { 18 });
        EXPECT_EQ(std::count(b.line.asked.begin(), b.line.asked.end(), 1), 0);
        EXPECT_TRUE(b.noticed("station 18 does not answer"));
        EXPECT_FALSE(b.noticed("station 17"));
    }
}

}  // namespace
