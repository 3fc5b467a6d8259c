/*
 * Disturbs a running link one fault at a time and times how soon the host gets a good exchange
 * again. run() is the whole cycle: a quiet stretch in which inputs may change, one random fault
 * through inject(), then awaitRecovery(), which watches a timestamp kept outside this class. The
 * injected counts and recovery failures sit behind lock_ and the other figures are atomics, so
 * they can be read while run() works; the random generator has no lock and belongs to run()'s
 * thread.
 */
#include "fault_plan.h"

#include <algorithm>
#include <thread>

namespace soak {

namespace {

const int kQuietMinMs = 500;    // between faults
const int kQuietMaxMs = 2500;
const int kFaultLines = 20;

// Must be the clock behind lastGoodNs, as awaitRecovery() compares the two directly.
int64_t NowNs() { return lnserial::MonotonicNs(); }

} // namespace

// These names are also what ParseFaults() matches and the keys of the injected counts.
const char *FaultName(Fault f)
{
    switch (f) {
    case Fault::Noise: return "noise";
    case Fault::Drop: return "drop";
    case Fault::Late: return "late";
    case Fault::Held: return "held";
    case Fault::Stall: return "stall";
    case Fault::Pull: return "pull";
    case Fault::Restart: return "restart";
    case Fault::Vanish: return "vanish";
    }
    return "?";
}

const std::vector<Fault> &AllFaults()
{
    static const std::vector<Fault> all = { Fault::Noise, Fault::Drop,    Fault::Late,  Fault::Held,
                                            Fault::Stall, Fault::Pull,    Fault::Restart, Fault::Vanish };
    return all;
}

bool ParseFaults(const std::string &text, std::vector<Fault> *out)
{
    out->clear();
    size_t at = 0;
    // The <= makes an empty last name count: "noise," has size 6 and comes round again with at =
    // 6, finds "" and fails, as does an empty text. "noise" alone leaves at = 6 past size 5 and
    // ends the loop. A repeated name is kept twice and so drawn more often.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string name = text.substr(at, comma - at);
        bool known = false;
        for (Fault f : AllFaults()) {
            if (name == FaultName(f)) {
                out->push_back(f);
                known = true;
            }
        }
        if (!known)
            return false;
        at = comma + 1;
    }
    return true;
}

FaultPlan::FaultPlan(lnsim::Simulator &sim, SoakLine &line, ValueBook &book, const std::vector<Watched> &watched,
                     FaultTiming timing, uint32_t seed, const std::atomic<int64_t> &lastGoodNs,
                     std::vector<Fault> kinds)
    : sim_(sim), line_(line), book_(book), kinds_(std::move(kinds)), timing_(timing), random_(seed),
      lastGoodNs_(lastGoodNs)
{
    if (kinds_.empty())
        kinds_ = AllFaults();
    for (const Watched &w : watched) {
        if (!w.writable)
            inputs_.push_back(w);
    }
    // Starting all names at zero lets injected() list the kinds that were never drawn too.
    for (Fault f : AllFaults())
        injected_[FaultName(f)] = 0;
}

int FaultPlan::between(int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(random_);
}

// Sleeps in 10 ms slices so that a stop cuts even a long fault short.
void FaultPlan::pause(int ms, const std::atomic<bool> &stop)
{
    const int64_t until = NowNs() + int64_t(ms) * 1000000;
    while (!stop && NowNs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void FaultPlan::run(const std::atomic<bool> &stop)
{
    std::vector<Fault> kinds;
    for (Fault f : kinds_) {
        // Drop and Vanish are acted out by the line itself, so they are drawn only when it is
        // emulated.
        if (line_.emulated() || (f != Fault::Drop && f != Fault::Vanish))
            kinds.push_back(f);
    }
    while (!stop) {
        const int quiet = between(kQuietMinMs, kQuietMaxMs);
        // The quiet time is rounded up to whole 250 ms steps: 600 gives three steps, 750 ms. After
        // each step an input changes with a chance of one in four.
        for (int t = 0; t < quiet && !stop; t += 250) {
            pause(250, stop);
            if (between(0, 3) == 0)
                changeInput();
        }
        if (stop)
            break;
        const Fault f = kinds[between(0, static_cast<int>(kinds.size()) - 1)];
        inject(f, stop);
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++injected_[FaultName(f)];
        }
        // NowNs() is taken after inject() has returned, so recovery is timed from the fault's end,
        // not its start.
        awaitRecovery(NowNs(), f, stop);
    }
    // Puts back everything inject() can change, whichever fault the stop interrupted.
    line_.setNoise(0);
    line_.setDrop(0);
    line_.plugCable();
    line_.returnHost();
    sim_.delayReplies(0, 0);
    sim_.corruptReplies(0);
    sim_.holdReplies(0);
    sim_.start();
}

// Each fault returns once it is over: the line clean, the controller answering.
void FaultPlan::inject(Fault f, const std::atomic<bool> &stop)
{
    switch (f) {
    case Fault::Noise:
        if (line_.emulated()) {
            line_.setNoise(0.002 * between(1, 10));
            pause(between(500, 2000), stop);
            line_.setNoise(0);
        } else {
            sim_.corruptReplies(between(1, 5));
            pause(timing_.timeoutMs * 8, stop);
        }
        break;
    case Fault::Drop:
        line_.setDrop(0.002 * between(1, 10));
        pause(between(500, 2000), stop);
        line_.setDrop(0);
        break;
    case Fault::Late: {
        // Past the timeout, about 1.5 times it among others: without the
        // engine's quiet line after a missing reply, it lands in the window
        // of whatever request went out next. That quiet lasts one timeout,
        // so replies up to twice the timeout late are set aside.
        const int factors[] = { 12, 15, 15, 18 };
        // The factors are tenths of the timeout: at 200 ms they give 240, 300 or 360 ms, with 300
        // drawn half the time.
        const int ms = timing_.timeoutMs * factors[between(0, 3)] / 10;
        const int count = between(1, 6);
        sim_.delayReplies(ms, count);
        // Leaves room for each late reply plus one timeout: 300 ms late, 200 ms timeout and 4
        // replies make 2000 ms. The reset after it cancels delays not yet used up.
        pause((ms + timing_.timeoutMs) * count, stop);
        sim_.delayReplies(0, 0);
        break;
    }
    case Fault::Held: {
        // Held replies go out when the next request comes: no more than the
        // retries, so they land in the windows of the same request. More
        // would land in the next request's, which no wait on the master's
        // side can tell from its answer.
        const int count = between(1, timing_.retries);
        sim_.holdReplies(count);
        pause(timing_.timeoutMs * 4 * count, stop);
        sim_.holdReplies(0);
        break;
    }
    case Fault::Stall:
        sim_.stop();
        pause(between(1000, 3000), stop);
        sim_.start();
        break;
    case Fault::Pull:
        line_.pullCable();
        pause(between(1000, 3000), stop);
        line_.plugCable();
        break;
    case Fault::Restart:
        // Memory kept: the controller is silent while it starts again.
        sim_.stop();
        pause(between(200, 800), stop);
        sim_.start();
        break;
    case Fault::Vanish:
        line_.vanishHost();
        pause(between(500, 2000), stop);
        line_.returnHost();
        break;
    }
}

void FaultPlan::awaitRecovery(int64_t endNs, Fault f, const std::atomic<bool> &stop)
{
    const int64_t limitNs = endNs + int64_t(timing_.recoveryMs) * 1000000;
    while (!stop && lastGoodNs_.load() < endNs && NowNs() < limitNs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A stop before the link came back says nothing about recovery, so it is neither measured nor
    // reported.
    if (stop && lastGoodNs_.load() < endNs)
        return;
    // Uses the time of the good exchange itself, so the 5 ms polling adds nothing: a fault ending
    // at 10.000 s with a good exchange at 10.450 s took 450 ms. Without one, the time waited so
    // far counts.
    const int64_t tookMs = ((lastGoodNs_.load() >= endNs ? lastGoodNs_.load() : NowNs()) - endNs) / 1000000;
    if (tookMs > maxRecoveryMs_.load())
        maxRecoveryMs_ = tookMs;
    if (lastGoodNs_.load() < endNs) {
        std::lock_guard<std::mutex> lock(lock_);
        // Capped so that a link that stays down can't fill the report; the maximum above is still
        // updated.
        if (static_cast<int>(faults_.size()) < kFaultLines)
            faults_.push_back(std::string("no good exchange within ") + std::to_string(timing_.recoveryMs)
                              + " ms after a " + FaultName(f) + " fault ended");
    }
}

void FaultPlan::changeInput()
{
    if (inputs_.empty())
        return;
    const Watched &w = inputs_[between(0, static_cast<int>(inputs_.size()) - 1)];
    const int address = w.first + between(0, w.count - 1);
    // Sequences count up from 0x10001, so successive changes are derived from different numbers.
    const uint32_t sequence = 0x10000 + inputSequence_++;
    if (w.bit) {
        const int v = OriginBit(w.station, w.area, address, sequence);
        // The value is allowed in the book before the controller gets it; the other way round, the
        // host could read it while the book didn't yet know it.
        book_.allow(w.station, w.area, address, v);
        sim_.setBit(w.area, address, v != 0, w.station);
    } else {
        const int v = OriginValue(w.station, w.area, address, sequence);
        book_.allow(w.station, w.area, address, v);
        sim_.setWord(w.area, address, v, w.station);
    }
    ++controllerChanges_;
}

std::map<std::string, int64_t> FaultPlan::injected() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return injected_;
}

std::vector<std::string> FaultPlan::faults() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return faults_;
}

} // namespace soak
