// One schedule: the engine and the driver against the clock, the wire and
// the controller model, the host's requests and the device's life as the
// schedule has them, and the checks run after every exchange and event.
#include "simulation.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// Keeps the first failure alone: once ok is false later calls return at once, so checks that go on
// failing while the run winds down cannot replace the cause. The engine and the wire are both told
// to stop, and run() leaves its loop when it next looks at stopRequested().
void Simulation::fail(const std::string &why)
{
    if (!result_.ok)
        return;
    result_.ok = false;
    char at[96];
    snprintf(at, sizeof at, " (frame %lld, %.3f s)", static_cast<long long>(wire_.frames()),
             static_cast<double>(Now() - clock_.startNs()) / 1e9);
    result_.failure = why + at;
    engine_->requestStop();
    wire_.stopNow = true;
}

bool Simulation::parseList(const std::string &list, std::vector<lnpoll::Variable> *out)
{
    out->clear();
    size_t at = 0;
    // The bound takes in list.size(), so an empty list, or one ending in a comma, still hands the
    // engine one empty item to parse. After the last item at is size + 1, which ends the loop.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        lnpoll::Variable v;
        std::string message;
        if (!engine_->parse(list.substr(at, comma - at), false, &v, &message))
            return false;
        out->push_back(v);
        at = comma + 1;
    }
    return true;
}

// Carries out the host's side of the schedule. Loss and Pause never reach here from run(), which
// hands them straight to the wire. A request whose text the engine refuses to parse is passed over
// without failing the run.
void Simulation::onOp(const Op &o)
{
    if (result_.limited())
        return;
    if (verbose_)
        printf("  [op %d: %s]\n", static_cast<int>(o.kind), o.text.c_str());
    if (o.kind == OpKind::Write) {
        lnpoll::Variable v;
        std::string message;
        if (!engine_->parse(o.text, true, &v, &message))
            return;
        // A negative id is not recorded. For the others, the value and the virtual time of asking
        // are kept under the id.
        const int id = engine_->write(v);
        if (id >= 0)
            writes_[id] = WriteMade{ v, Now() };
    } else if (o.kind == OpKind::ClientRead || o.kind == OpKind::ClientWrite) {
        clientAsks(o);
    } else if (o.kind == OpKind::Once) {
        lnpoll::Variable v;
        std::string message;
        if (engine_->parse(o.text, false, &v, &message))
            engine_->readOnce(v);
    } else if (o.kind == OpKind::Replan) {
        std::vector<lnpoll::Variable> vars;
        if (parseList(o.text, &vars)) {
            reads_ = vars;
            // The larger of the old and new block counts is kept, so a shorter new list never
            // lowers the figure.
            blocksAtMost_ = std::max(blocksAtMost_, BlocksAtMost(o.text, s_.block));
            engine_->setVariables(reads_);
        }
    } else if (o.kind == OpKind::Stop && !haveStop_) {
        // The time and the counters are taken before the engine is told to stop, since run()
        // compares them with those at the end. A second Stop changes nothing, or it would move
        // that starting point.
        haveStop_ = true;
        stopAtNs_ = Now();
        atStop_ = engine_->counters();
        engine_->requestStop();
        wire_.stopNow = true;
    }
}

void Simulation::tick()
{
    if (!result_.ok || finished_ || atLimit(nullptr))
        return;
    const int64_t timeoutNs = s_.timeoutMs * kMsNs;
    // A stopped process does nothing: its time counts against no bound.
    const int64_t pausedNs = wire_.pausedNs();
    // With a 100 ms timeout and no pause the engine has 1000 + 400 + 1000 ms, so 2.4 s after the
    // device is back, to reconnect.
    if (wire_.deviceAway() && Now() > wire_.backAtNs() + 1000 * kMsNs + 4 * timeoutNs + kSecondNs + pausedNs)
        fail("the device is back, but the engine never reconnected");
    // A negative quietNs_ means the faults are not over yet. The frame count and time are noted
    // once, at the first tick that finds the wire quiet and the device present, and both recovery
    // limits below are measured from there.
    if (quietNs_ < 0 && wire_.quiet() && !wire_.deviceAway()) {
        quietFrame_ = wire_.frames();
        quietNs_ = Now();
    }
    if (quietNs_ >= 0) {
        const int64_t bound = exchangeBound();
        // Recovery is bounded in frames and in time, and passing either ends the run. With a 100
        // ms timeout and a bound of 10 exchanges, the time is 10 * (300 + 300) ms + 5 s = 11 s,
        // plus any pause. Only a timely controller makes unread blocks a failure here; a slow one
        // just ends the run.
        const int64_t timeBound = bound * (3 * timeoutNs + 300 * kMsNs) + 5 * kSecondNs + pausedNs;
        if (Now() > quietNs_ + timeBound || wire_.frames() > quietFrame_ + bound) {
            if (timely_ && !allValid())
                fail("the faults are over, yet not every block was read well again within "
                     + std::to_string(bound) + " exchanges");
            finished_ = true;
            engine_->requestStop();
            wire_.stopNow = true;
        }
    }
    if (Now() > clock_.startNs() + 3600 * kSecondNs)
        fail("the run went on for an hour of virtual time");
}

void Simulation::onExchange(const lnpoll::Exchange &e)
{
    if (verbose_)
        printf("%6lld %10.3f  %-40s %s -> %s  %s\n", static_cast<long long>(wire_.frames()),
               static_cast<double>(Now() - clock_.startNs()) / 1e6, lnpoll::DescribeRequest(e).c_str(),
               lnpoll::Hex(e.sent).c_str(), lnpoll::Hex(e.received).c_str(), lnpoll::DescribeOutcome(e).c_str());
    // The limit is looked at before any check, so an exchange that meets one is not judged as a
    // broken promise.
    if (atLimit(&e))
        return;
    // haveStop_ is set by the schedule's own Stop alone, so an engine stopped by fail() or by a
    // finished run does not trip this.
    if (haveStop_ && engine_->stopRequested())
        fail("an exchange was judged after the stop");
    // Every frame on the wire is counted as sent, the echo probe's too.
    if (engine_->counters().sent < wire_.frames())
        fail(std::to_string(wire_.frames()) + " frames went out, " + std::to_string(engine_->counters().sent)
             + " counted as sent");
    checkCompletions();
    checkValues();
    tick();
    // The early way out for a timely controller. A run that is not timely goes on until tick()
    // finds the bound passed.
    if (quietNs_ >= 0 && timely_ && !finished_ && result_.ok && !wire_.deviceAway() && allValid()) {
        finished_ = true;  // every block read well again: the schedule is done
        engine_->requestStop();
        wire_.stopNow = true;
    }
}

Result Simulation::run()
{
    // True when the slowest ordinary answer, with 4 ms to spare, comes inside the reply timeout. A
    // turnaround of 5000 us without jitter and a 100 ms timeout give 9000 < 100000, so recovery is
    // demanded; 334501 us against 200 ms is not timely.
    timely_ = int64_t(s_.turnaroundUs) + s_.jitterUs + 4000 < int64_t(s_.timeoutMs) * 1000;
    std::string message;
    if (!engine_->loadDriver(&message)) {
        result_.ok = false;
        result_.failure = message;
        return result_;
    }
    engine_->onExchange = [this](const lnpoll::Exchange &e) { onExchange(e); };
    engine_->onNotice = [this](const std::string &text) {
        if (verbose_)
            printf("  notice: %s\n", text.c_str());
        // With a dead station beside it, a notice that stations do not answer is due.
        if (s_.dead < 0 && text.find("does not answer") != std::string::npos
            && wire_.bytesCameAfterLastFrame(int64_t(s_.timeoutMs) * kMsNs - kMsNs))
            fail("the station was said not to answer, though bytes came after the probe: " + text);
    };
    // The host's requests and the device's losses, each a while after the
    // frame it follows has left.
    wire_.onSent = [this](int exchange, int64_t endNs) {
        // An op is tied to a frame by number, and its delay counts from the end of that frame:
        // "o=2:1000" acts 1 ms after frame 2 has left. The op is captured by value because the
        // lambda runs later. An op numbered past the last frame sent never happens.
        for (const Op &o : s_.ops) {
            if (o.exchange != exchange)
                continue;
            clock_.at(endNs + int64_t(o.delayUs) * 1000, [this, o] {
                if (o.kind == OpKind::Loss)
                    wire_.lose(o);
                else if (o.kind == OpKind::Pause)
                    wire_.pauseProcess(int64_t(o.goneMs) * kMsNs);
                else
                    onOp(o);
            });
        }
    };
    clock_.onTick = [this] { tick(); };
    if (!parseList(s_.reads, &reads_)) {
        result_.ok = false;
        result_.failure = "the read list does not parse: " + s_.reads;
        return result_;
    }
    blocksAtMost_ = BlocksAtMost(s_.reads, s_.block);
    gateway_.reset(new lnpoll::GatewayBackend(*engine_, reads_, { s_.station }));
    if (engine_->openLine(&message) != lnpoll::OpenError::None) {
        result_.ok = false;
        result_.failure = "cannot open: " + message;
        return result_;
    }
    engine_->setVariables(reads_);
    int64_t loops = 0;
    while (!engine_->stopRequested()) {
        engine_->pass(-1);
        checkCompletions();
        checkValues();
        if (engine_->stopRequested())
            break;
        // Guards against a loop in which virtual time stands still, which the hour limit in tick()
        // could not catch.
        if (++loops > 200000) {
            fail("the cycle spins without time going on");
            break;
        }
        // The pause between passes comes from the seed, from 1 to 300 ms: seed 3738 gives 1 + 138
        // = 139 ms.
        wire_.sleep((1 + s_.seed % 300) * kMsNs);
        tick();
    }
    if (haveStop_ && result_.ok && !finished_) {
        if (Now() - stopAtNs_ > kSecondNs)
            fail("a stop took more than a second");
        // Sent and error counts must equal those noted in onOp() when the stop was asked, so the
        // exchange it interrupted leaves no trace in them.
        const lnpoll::Counters c = engine_->counters();
        if (c.sent != atStop_.sent || c.errors != atStop_.errors)
            fail("an exchange cut short by the stop was judged");
    }
    // A stop may come before the engine touched the line again.
    if (result_.ok && !result_.limited() && !haveStop_ && engine_->counters().outages < wire_.losses())
        fail(std::to_string(wire_.losses()) + " losses, but " + std::to_string(engine_->counters().outages)
             + " outages counted");
    result_.exchanges = wire_.frames();
    result_.virtualMs = (Now() - clock_.startNs()) / kMsNs;
    return result_;
}

// Builds a new Simulation for each call, so the runs Shrink() makes one after another share no
// engine, clock or wire object.
Result Run(const Schedule &s, const std::string &library, bool verbose)
{
    Simulation sim(s, library, verbose);
    return sim.run();
}

} // namespace sim
