/*
 * Runs the polling engine against a simulated controller for a set time and judges the outcome.
 * run() sets both up and steps the engine on its own thread, while one thread injects faults, one
 * writes, and one reads once, checks the mirror and rebuilds the read list. Start values and host
 * writes enter the book before they are sent, so a watched value the book does not allow is a
 * misread. Once the threads are joined, outstanding requests settle, the mirror is compared with
 * the controller, and the counters become a SoakResult, which ToJson() renders as text.
 */
#include "soak_run.h"

#include "exchange_log.h"
#include "fault_plan.h"
#include "ln_sim.h"
#include "poll_engine.h"
#include "process_probe.h"
#include "soak_line.h"
#include "value_book.h"
#include "write_ledger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace soak {

namespace {

const std::vector<int> kStations = { 1, 2 };
const int kSlackMs = 5000;            // a loaded machine, many soaks side by side
const int kReopenMs = 1000;           // the engine reopens a lost device about once a second
const int64_t kRssGrowthKiB = 4096;   // allowed after warm-up
const double kWarmUpShare = 0.25;     // of the run, at most kWarmUpMaxS
const double kWarmUpMaxS = 30;
const int kMaxOutstanding = 12;       // host requests awaiting their callback
const int kRebuildEveryMs = 5000;
const int kSettleMs = 60000;          // after the run, for the last callbacks
const int kMisreadLines = 5;          // printed with the line log

int64_t NowNs() { return lnserial::MonotonicNs(); }

// The driver keeps one record per register and one per 8-bit group. A bit
// read that starts inside a range may reach one group past its end.
int64_t ExtendRecordsPossible(const std::vector<Watched> &watched)
{
    // For bits 0 to 15 the sum is (0 + 16 - 1 + 7) / 8 - 0 / 8 + 1 = 3: groups 0 and 1, and group
    // 2, which a read of eight bits starting at 15 reaches. Ten registers simply add ten.
    int64_t n = 0;
    for (const Watched &w : watched)
        n += w.bit ? (w.first + w.count - 1 + 7) / 8 - w.first / 8 + 1 : w.count;
    return n;
}

std::string Name(int station, const std::string &area, int address)
{
    return area + std::to_string(address) + "@" + std::to_string(station);
}

// The thread that calls run() owns the cycle, and apart from the failure list the fields of r_ are
// written there alone. The host thread can also report misreads, so misreads_ and the failure list
// are guarded by misreadLock_ while the threads run.
class Soak
{
public:
    // Members are built in the order they are declared, so watched_ is ready when book_ takes it.
    // The ledger's two callbacks reach log_ and sim_, which do not exist yet at that point; they
    // may be called only after construction.
    explicit Soak(const SoakOptions &o) : options_(o), watched_(WatchedAreas(kStations)), book_(watched_),
        ledger_([this](int s, const std::string &a, int addr) { return controllerValue(s, a, addr); },
                [this] { return log_.recent(); }),
        random_(o.seed ^ 0x5EEDu)
    {
        lnsim::Options so;
        so.stations = kStations;
        so.baud = o.format.baud;
        sim_.reset(new lnsim::Simulator(so));
    }

    SoakResult run();

private:
    bool setUp(std::string *error);
    void presetController();
    std::vector<lnpoll::Variable> readList();
    lnpoll::Variable parse(const std::string &text, bool values);
    int controllerValue(int station, const std::string &area, int address) const;

    void cycleUntil(int64_t endNs);
    bool cycleOnce();
    void checkExchange(const lnpoll::Exchange &e);
    void checkRange(int station, const std::string &area, bool bit, int first, int count, const char *source);
    void misread(int station, const std::string &area, int address, int value, const char *source);

    void writer();
    void host();
    void writeSomething(std::mt19937 &random, uint32_t *sequence);
    void readOnceSomething(std::mt19937 &random);
    void checkMirror();

    void finish();
    void checkFinalAgreement();

    SoakOptions options_;
    std::vector<Watched> watched_;
    ValueBook book_;
    WriteLedger ledger_;
    ExchangeLog log_;
    // Torn down host first, then controller, then the line between them.
    SoakLine line_;
    std::unique_ptr<lnsim::Simulator> sim_;
    std::unique_ptr<lnpoll::PollEngine> engine_;
    std::vector<lnpoll::Variable> reads_;
    std::mutex randomLock_;
    std::mt19937 random_;

    // Written by the cycle after each good exchange and read by the fault plan through a
    // reference, hence atomic.
    std::atomic<int64_t> lastGoodNs_{ 0 };
    std::atomic<bool> hostStop_{ false }, faultStop_{ false };
    std::atomic<int64_t> rebuilds_{ 0 }, mirrorReads_{ 0 };
    int64_t startNs_ = 0, warmNs_ = 0;
    bool warm_ = false, wasUp_ = true;
    std::mutex misreadLock_;
    // Keyed by station, area, address and value, so a wrong value that stays in the mirror counts
    // once however often it is seen.
    std::set<std::tuple<int, std::string, int, int>> misreads_;
    SoakResult r_;
};

// The order matters: the line yields the device name the engine's configuration needs, the
// controller gets its values before anything is polled, and the driver is loaded before the line
// is opened. parse() uses engine_, so the read list can be built only after the engine exists. On
// failure run() reports the error and starts no threads.
bool Soak::setUp(std::string *error)
{
    std::string host;
    if (!line_.connect(*sim_, options_.format, options_.seed, options_.logPath, &host, error))
        return false;
    presetController();
    lnpoll::EngineConfig c;
    c.serial.device = host;
    c.serial.format = options_.format;
    c.library = options_.library;
    c.station = kStations.front();
    c.multi = true;
    c.timeoutS = options_.timeoutMs / 1000.0;
    c.retries = options_.retries;
    c.turnaroundMs = 20;
    engine_.reset(new lnpoll::PollEngine(c));
    if (!engine_->loadDriver(error))
        return false;
    if (engine_->openLine(error) != lnpoll::OpenError::None)
        return false;
    // startNs_ is read at each call, not captured here; run() sets it before the first cycle, so
    // logged times count from the start of the run.
    engine_->onExchange = [this](const lnpoll::Exchange &e) { log_.add(NowNs() - startNs_, e); };
    reads_ = readList();
    if (engine_->setVariables(reads_) <= 0) {
        *error = "the driver planned no blocks";
        return false;
    }
    return true;
}

// Distinct start values at every watched address, so a value that turns up
// at the wrong address is recognised.
void Soak::presetController()
{
    for (const Watched &w : watched_) {
        for (int a = w.first; a < w.first + w.count; ++a) {
            if (w.bit) {
                // Sequence 0 belongs to the start values; the writer's sequence begins at 1. The
                // book is told before the controller, so the value is lawful by the time it can be
                // read.
                const int v = OriginBit(w.station, w.area, a, 0);
                book_.allow(w.station, w.area, a, v);
                sim_->setBit(w.area, a, v != 0, w.station);
            } else {
                const int v = OriginValue(w.station, w.area, a, 0);
                book_.allow(w.station, w.area, a, v);
                sim_->setWord(w.area, a, v, w.station);
            }
        }
    }
}

lnpoll::Variable Soak::parse(const std::string &text, bool values)
{
    lnpoll::Variable v;
    std::string message;
    if (!engine_->parse(text, values, &v, &message))
        fprintf(stderr, "ln-soak: %s: %s\n", text.c_str(), message.c_str());
    return v;
}

std::vector<lnpoll::Variable> Soak::readList()
{
    std::vector<lnpoll::Variable> out;
    // A range of ten registers from V0 on station 1 becomes "V0:10@1".
    for (const Watched &w : watched_)
        out.push_back(parse(w.area + std::to_string(w.first) + ":" + std::to_string(w.count) + "@"
                            + std::to_string(w.station), false));
    return out;
}

// Reads the simulator directly, past the line and the engine, so it gives the value to hold the
// mirror against.
int Soak::controllerValue(int station, const std::string &area, int address) const
{
    const lnsim::Area *a = lnsim::FindArea(area);
    if (a && a->kind == lnsim::AreaKind::Bit)
        return sim_->bit(area, address, station) ? 1 : 0;
    return sim_->word(area, address, station);
}

// ---------------------------------------------------------------- the cycle

bool Soak::cycleOnce()
{
    lnpoll::Exchange e;
    const int64_t t0 = NowNs();
    if (!engine_->step(&e)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    const int64_t t1 = NowNs();
    r_.maxStepMs = std::max<int64_t>(r_.maxStepMs, (t1 - t0) / 1000000);
    if (e.code == LN_DATACOM_GOOD) {
        lastGoodNs_ = t1;
        if (e.kind == lnpoll::RequestKind::Cyclic || e.kind == lnpoll::RequestKind::Once)
            checkExchange(e);
    }
    const bool up = engine_->linkUp();
    // Only the change from up to down counts, so a long outage is one outage.
    if (wasUp_ && !up)
        ++r_.outages;
    wasUp_ = up;
    ledger_.settle(engine_->takeCompletions());
    // The warm-up figures are taken once, at the first completed step past warmNs_. The driver's
    // cache is measured here because ExtendListSize() must run on the cycle thread.
    if (!warm_ && t1 >= warmNs_) {
        warm_ = true;
        r_.rssWarmKiB = ResidentKiB();
        r_.extendWarm = ExtendListSize(engine_->driver().handle);
    }
    return true;
}

void Soak::cycleUntil(int64_t endNs)
{
    // The time is tested between steps, so the last step may run past endNs.
    while (NowNs() < endNs)
        cycleOnce();
}

// Checks the mirror for just the addresses this exchange read. Writes, and areas the simulator
// does not know, are passed over.
void Soak::checkExchange(const lnpoll::Exchange &e)
{
    const lnsim::Area *a = lnsim::FindArea(e.area);
    if (!a || e.rwMode != 0)
        return;
    const bool bit = a->kind == lnsim::AreaKind::Bit;
    // A bit read's length counts bytes of eight.
    const int end = e.address + (bit ? 8 * e.length : e.length);
    for (const Watched &w : watched_) {
        // Both ends are exclusive. A bit read from 8 of length 1 ends at 16; against a watched
        // range of 0 to 11 it is cut to 8 to 11, four bits. The loop goes on after a match, since
        // one exchange may cover several watched ranges.
        const int first = std::max(e.address, w.first), last = std::min(end, w.first + w.count);
        if (w.station == e.station && w.area == e.area && first < last)
            checkRange(e.station, e.area, bit, first, last - first, "after the exchange");
    }
}

// Fetches the range from the engine's mirror and asks the book about each value. It is called from
// the cycle and from the host thread, with source telling the two apart in the report.
void Soak::checkRange(int station, const std::string &area, bool bit, int first, int count, const char *source)
{
    lnpoll::Variable v;
    v.area = area;
    v.bit = bit;
    v.station = station;
    v.address = first;
    v.count = count;
    const std::vector<int> values = engine_->values(v);
    for (int i = 0; i < count; ++i) {
        if (book_.watches(station, area, first + i) && !book_.lawful(station, area, first + i, values[i]))
            misread(station, area, first + i, values[i], source);
    }
}

void Soak::misread(int station, const std::string &area, int address, int value, const char *source)
{
    std::lock_guard<std::mutex> lock(misreadLock_);
    // The insert is also the test for a repeat: a misread already known is neither printed nor
    // listed again.
    if (!misreads_.insert(std::make_tuple(station, area, address, value)).second)
        return;
    // The new entry is already in the set, so sizes 1 to 5 print the line log. Later ones are
    // still counted, and the failure list stops at 20 entries to keep the report readable.
    if (misreads_.size() <= static_cast<size_t>(kMisreadLines)) {
        fprintf(stderr, "ln-soak: MISREAD %s = %d (0x%04X), %s, at %.3f s; the line before it:\n%s",
                Name(station, area, address).c_str(), value, value, source,
                static_cast<double>(NowNs() - startNs_) / 1e9, log_.recent().c_str());
    }
    if (r_.failures.size() < 20)
        r_.failures.push_back("misread " + Name(station, area, address) + " = " + std::to_string(value));
}

// ---------------------------------------------------------------- host threads

void Soak::writeSomething(std::mt19937 &random, uint32_t *sequence)
{
    std::vector<const Watched *> writable;
    for (const Watched &w : watched_) {
        if (w.writable)
            writable.push_back(&w);
    }
    const Watched &w = *writable[std::uniform_int_distribution<size_t>(0, writable.size() - 1)(random)];
    const int address = w.first + std::uniform_int_distribution<int>(0, w.count - 1)(random);
    // Keeps the write inside its range: with addresses 0 to 9 and address 8 drawn, room is 2, so a
    // writeElements of 3 still gives one or two elements.
    const int room = w.first + w.count - address;
    const int count = std::uniform_int_distribution<int>(1, std::min(options_.writeElements, room))(random);
    // Raised before use, so the first write has sequence 1. All elements of one write share it.
    const uint32_t seq = ++*sequence;
    std::string text = w.area + std::to_string(address) + ":" + std::to_string(count) + "@" + std::to_string(w.station) + "=";
    for (int i = 0; i < count; ++i) {
        const int v = w.bit ? OriginBit(w.station, w.area, address + i, seq) : OriginValue(w.station, w.area, address + i, seq);
        // Lawful before it can reach the controller or the mirror.
        book_.allow(w.station, w.area, address + i, v);
        text += (i ? "," : "") + std::to_string(v);
    }
    ledger_.write(*engine_, parse(text, true));
}

void Soak::readOnceSomething(std::mt19937 &random)
{
    // Any watched range will do here, writable or not, and the count is bounded only by the end of
    // the range.
    const Watched &w = watched_[std::uniform_int_distribution<size_t>(0, watched_.size() - 1)(random)];
    const int address = w.first + std::uniform_int_distribution<int>(0, w.count - 1)(random);
    const int count = std::uniform_int_distribution<int>(1, w.first + w.count - address)(random);
    ledger_.readOnce(*engine_, parse(w.area + std::to_string(address) + ":" + std::to_string(count) + "@"
                                     + std::to_string(w.station), false));
}

void Soak::checkMirror()
{
    // Walks reads_, which stays as setUp() left it; the host thread shuffles its own copy.
    // mirrorReads_ counts whole walks, not single values.
    for (const lnpoll::Variable &v : reads_)
        checkRange(v.station, v.area, v.bit, v.address, v.count, "in the mirror");
    ++mirrorReads_;
}

// The generator is local and seeded from the run's seed, so the draws repeat from run to run,
// though their timing against the cycle does not.
void Soak::writer()
{
    std::mt19937 random(options_.seed * 7919u + 1);
    uint32_t sequence = 0;
    while (!hostStop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(random)));
        // When too many requests are waiting, the turn is skipped rather than blocked, so a dead
        // line does not pile up writes and the thread still sees hostStop_.
        if (ledger_.outstanding() < kMaxOutstanding)
            writeSomething(random, &sequence);
    }
}

void Soak::host()
{
    std::mt19937 random(options_.seed * 104729u + 2);
    int64_t lastRebuildNs = NowNs();
    std::vector<lnpoll::Variable> order = reads_;
    while (!hostStop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int pick = std::uniform_int_distribution<int>(0, 99)(random);
        // Of a hundred draws, 70 check the mirror, 25 read once and 5 may rebuild the read list.
        if (pick < 70) {
            checkMirror();
        } else if (pick < 95) {
            // An inner test, so a full queue makes this turn idle instead of falling through to a
            // rebuild.
            if (ledger_.outstanding() < kMaxOutstanding)
                readOnceSomething(random);
        } else if (NowNs() - lastRebuildNs > int64_t(kRebuildEveryMs) * 1000000) {
            std::shuffle(order.begin(), order.end(), random);
            // The same variables in another order, so the engine must plan again while the watched
            // addresses, and with them the bound on extendList, stay as they were.
            engine_->setVariables(order);
            ++rebuilds_;
            lastRebuildNs = NowNs();
        }
    }
}

// ---------------------------------------------------------------- the end

void Soak::checkFinalAgreement()
{
    // Two full poll passes on a clean line: the mirror must then agree with the controller.
    for (int pass = 0; pass < 2; ++pass)
        engine_->pass(60000);
    for (const lnpoll::Variable &v : reads_) {
        const std::vector<int> mirror = engine_->values(v);
        for (int i = 0; i < v.count; ++i) {
            const int held = controllerValue(v.station, v.area, v.address + i);
            if (mirror[i] != held) {
                ++r_.finalMismatches;
                if (r_.failures.size() < 20)
                    r_.failures.push_back("at the end " + Name(v.station, v.area, v.address + i) + " reads "
                                          + std::to_string(mirror[i]) + ", the controller holds " + std::to_string(held));
            }
        }
    }
}

// Runs on the cycle thread after the others are joined, so no new host requests arrive. Waiting is
// limited to kSettleMs, so a callback that never comes cannot hang the run.
void Soak::finish()
{
    const int64_t settleEnd = NowNs() + int64_t(kSettleMs) * 1000000;
    while (ledger_.outstanding() > 0 && NowNs() < settleEnd)
        cycleOnce();
    checkFinalAgreement();
    // The two passes above may have finished further requests. They are entered before the books
    // are closed, so they are not missed in the final count.
    ledger_.settle(engine_->takeCompletions());
    ledger_.closeBooks();
}

SoakResult Soak::run()
{
    r_.baud = options_.format.baud;
    r_.seed = options_.seed;
    // Taken before set-up. The growth check starts from the warm-up figure instead, so memory
    // taken while starting is not held against the run.
    r_.rssStartKiB = ResidentKiB();
    std::string error;
    if (!setUp(&error)) {
        r_.failures.push_back("set-up: " + error);
        return r_;
    }
    r_.line = line_.describe() + " " + lnserial::Describe(options_.format);
    startNs_ = NowNs();
    const int64_t runNs = static_cast<int64_t>(options_.seconds * 1e9);
    // A quarter of the run, at most 30 s: a 60 s run is warm after 15 s, and from 120 s on the
    // limit applies.
    warmNs_ = startNs_ + static_cast<int64_t>(std::min(kWarmUpMaxS, options_.seconds * kWarmUpShare) * 1e9);

    // With the default 150 ms timeout and 2 retries, a step may take 2 * 150 + 20 + 5000 = 5320 ms
    // and a recovery 150 * 3 + 1000 + 5000 = 6450 ms. The 20 is the turnaround set in setUp().
    r_.stepBoundMs = 2 * options_.timeoutMs + 20 + kSlackMs;
    r_.recoveryBoundMs = options_.timeoutMs * (options_.retries + 1) + kReopenMs + kSlackMs;
    std::vector<Fault> kinds;
    // Checked before any thread starts, because returning with a joinable std::thread would end
    // the process.
    if (!options_.faults.empty() && !ParseFaults(options_.faults, &kinds)) {
        r_.failures.push_back("unknown fault in " + options_.faults);
        return r_;
    }
    FaultPlan faults(*sim_, line_, book_, watched_,
                     FaultTiming{ options_.timeoutMs, options_.retries, int(r_.recoveryBoundMs) }, options_.seed,
                     lastGoodNs_, kinds);
    std::thread faultThread([&] { faults.run(faultStop_); });
    std::thread writerThread([this] { writer(); });
    std::thread hostThread([this] { host(); });
    cycleUntil(startNs_ + runNs);
    hostStop_ = true;
    faultStop_ = true;
    // The cycle goes on while the threads finish what they started.
    std::atomic<bool> joined{ false };
    // Joining happens on a separate thread because the cycle must stay on this one. The fault plan
    // watches lastGoodNs_ for recovery, and only a running cycle moves it.
    std::thread joiner([&] {
        faultThread.join();
        writerThread.join();
        hostThread.join();
        joined = true;
    });
    while (!joined)
        cycleOnce();
    joiner.join();
    finish();
    r_.minutes = static_cast<double>(NowNs() - startNs_) / 60e9;
    // Read after the last cycle and still on the cycle's thread, as ExtendListSize() asks.
    r_.extendEnd = ExtendListSize(engine_->driver().handle);
    r_.rssEndKiB = ResidentKiB();

    const lnpoll::Counters c = engine_->counters();
    r_.exchanges = c.sent;
    r_.retries = c.retries;
    r_.giveUps = c.giveUps;
    r_.lateSetAside = c.late;
    r_.foreignSetAside = c.foreign;
    r_.faults = faults.injected();
    r_.controllerChanges = faults.controllerChanges();
    r_.maxRecoveryMs = faults.maxRecoveryMs();
    const LedgerCounts lc = ledger_.counts();
    r_.writesMade = lc.writesMade;
    r_.writesDone = lc.writesDone;
    r_.writesGivenUp = lc.writesGivenUp;
    r_.writesRefused = lc.writesRefused;
    r_.oncesMade = lc.oncesMade;
    r_.oncesDone = lc.oncesDone;
    r_.oncesGivenUp = lc.oncesGivenUp;
    r_.lostWrites = lc.lostWrites;
    r_.lostOnces = lc.lostOnces;
    r_.extraCallbacks = lc.extraCallbacks;
    r_.rebuilds = rebuilds_;
    r_.mirrorReads = mirrorReads_;
    // No lock is needed from here on: the threads that could add misreads or failures are joined.
    r_.misreads = static_cast<int64_t>(misreads_.size());
    for (const std::string &f : ledger_.faults())
        r_.failures.push_back(f);
    for (const std::string &f : faults.faults())
        r_.failures.push_back(f);
    if (r_.maxStepMs > r_.stepBoundMs)
        r_.failures.push_back("one step took " + std::to_string(r_.maxStepMs) + " ms, bound " + std::to_string(r_.stepBoundMs));
    // Each slow recovery counts as one, and slow steps add at most one together, since only the
    // longest step is kept.
    r_.stalls = static_cast<int64_t>(faults.faults().size()) + (r_.maxStepMs > r_.stepBoundMs ? 1 : 0);
    if (r_.rssEndKiB - r_.rssWarmKiB > kRssGrowthKiB)
        r_.failures.push_back("resident memory grew by " + std::to_string(r_.rssEndKiB - r_.rssWarmKiB) + " KiB after warm-up");
    r_.extendBound = ExtendRecordsPossible(watched_);
    if (r_.extendEnd > r_.extendBound)
        r_.failures.push_back("extendList grew to " + std::to_string(r_.extendEnd) + " records, more than the "
                              + std::to_string(r_.extendBound) + " the watched addresses can make");
    // The counters are tested besides the failure list, so a nonzero count fails the run even
    // without a line of its own. Requiring an exchange keeps a run in which nothing was sent from
    // passing.
    r_.ok = r_.failures.empty() && r_.misreads == 0 && r_.lostWrites == 0 && r_.lostOnces == 0
        && r_.extraCallbacks == 0 && r_.finalMismatches == 0 && r_.exchanges > 0;
    return r_;
}

std::string Field(const char *name, int64_t v) { return std::string("\"") + name + "\":" + std::to_string(v); }

} // namespace

SoakResult RunSoak(const SoakOptions &options)
{
    Soak soak(options);
    return soak.run();
}

// Builds one JSON object on a single line. The texts in failures are not part of it; a caller that
// wants them takes them from the SoakResult.
std::string ToJson(const SoakResult &r)
{
    char minutes[32];
    snprintf(minutes, sizeof minutes, "%.3f", r.minutes);
    std::string s = std::string("{\"minutes\":") + minutes;
    const std::pair<const char *, int64_t> fields[] = {
        { "baud", r.baud }, { "seed", r.seed }, { "exchanges", r.exchanges }, { "retries", r.retries },
        { "giveUps", r.giveUps }, { "outages", r.outages },
        { "lateSetAside", r.lateSetAside }, { "foreignSetAside", r.foreignSetAside }, { "controllerChanges", r.controllerChanges },
        { "writesMade", r.writesMade }, { "writesDone", r.writesDone }, { "writesGivenUp", r.writesGivenUp },
        { "writesRefused", r.writesRefused }, { "oncesMade", r.oncesMade }, { "oncesDone", r.oncesDone },
        { "oncesGivenUp", r.oncesGivenUp },
        { "rebuilds", r.rebuilds }, { "mirrorReads", r.mirrorReads }, { "misreads", r.misreads },
        { "lostWrites", r.lostWrites }, { "lostOnces", r.lostOnces }, { "extraCallbacks", r.extraCallbacks },
        { "finalMismatches", r.finalMismatches }, { "rssStartKiB", r.rssStartKiB }, { "rssWarmKiB", r.rssWarmKiB },
        { "rssEndKiB", r.rssEndKiB }, { "extendWarm", r.extendWarm }, { "extendEnd", r.extendEnd }, { "extendBound", r.extendBound },
        { "maxStepMs", r.maxStepMs }, { "stepBoundMs", r.stepBoundMs }, { "maxRecoveryMs", r.maxRecoveryMs },
        { "recoveryBoundMs", r.recoveryBoundMs }, { "stalls", r.stalls },
    };
    // Minutes opens the object, so every later member can bring its own leading comma.
    for (const auto &f : fields)
        s += "," + Field(f.first, f.second);
    // The prefix keeps the fault kinds apart from the fixed keys; only kinds present in the map
    // appear.
    for (const auto &f : r.faults)
        s += "," + Field(("fault_" + f.first).c_str(), f.second);
    s += std::string(",\"line\":\"") + r.line + "\",\"ok\":" + (r.ok ? "true" : "false") + "}";
    return s;
}

} // namespace soak
