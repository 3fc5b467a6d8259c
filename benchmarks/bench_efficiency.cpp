// Line efficiency on the emulated wire: ln-poll's engine and a libmodbus
// master each poll a fixed read list over ln-line, with the simulated
// controller on the other end. From the line's log: the time the passes took
// on the wire against the physical limit (every byte's character time, the
// 3.5-character silence before each request, the controller's measured
// turnaround), and the smallest silence before a request, in characters.
#include "area_map.h"
#include "bench_support.h"
#include "line_emulator.h"
#include "line_log.h"
#include "ln_sim.h"
#include "poll_engine.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

const int kStation = 1;
const int kBlockLength = 125;  // so that the 125-register block is one request

struct Block
{
    const char *text;  // as ln-poll takes it
    const char *area;
    bool bit;
    int address, count;
};

const Block kReadList[] = {
    { "V0:10", "V", false, 0, 10 },
    { "M0:16", "M", true, 0, 16 },
    { "AQ0:4", "AQ", false, 0, 4 },
    { "V200:125", "V", false, 200, 125 },
};

// Passes per master, so that each takes a second or two on the wire.
int PassesAt(int baud)
{
    return baud <= 9600 ? 4 : baud <= 19200 ? 8 : 30;
}

lnserial::LineFormat Format8E1(int baud)
{
    lnserial::LineFormat f;
    f.baud = baud;
    f.parity = 'E';
    return f;
}

// The line, its log, and the controller on its slave side.
class Rig
{
public:
    explicit Rig(int baud) : format(Format8E1(baud))
    {
        char pattern[] = "/tmp/ln-bench-line.XXXXXX";
        if (mkdtemp(pattern))
            dir_ = pattern;
        lnline::LineOptions o;
        o.format = format;
        o.logPath = dir_ + "/line.log";
        line_.reset(new lnline::LineEmulator(o));
        if (dir_.empty() || !line_->start(dir_ + "/master", dir_ + "/slave", &error))
            return;
        lnsim::Options so;
        so.stations = { kStation };
        so.baud = baud;
        sim_.reset(new lnsim::Simulator(so));
        // A pty takes no parity bit: the controller sets none, the wire's
        // timing is 8E1 all the same.
        ok = sim_->openDevice(line_->slaveLink(), baud, 'N', 1, &error);
    }
    // LN_BENCH_KEEP_LOGS=1 keeps every repetition's line log, to look into.
    ~Rig()
    {
        sim_.reset();
        line_.reset();
        std::error_code ignored;  // a folder left in /tmp harms no result
        if (!dir_.empty() && !std::getenv("LN_BENCH_KEEP_LOGS"))
            std::filesystem::remove_all(dir_, ignored);
    }
    const std::string &device() const { return line_->masterLink(); }
    std::string logPath() const { return dir_ + "/line.log"; }
    int64_t now() const { return lnserial::MonotonicNs() - line_->startNs(); }
    long collisions() const { return line_->stats().collisions; }

    lnserial::LineFormat format;
    std::string error;
    bool ok = false;

private:
    std::string dir_;
    std::unique_ptr<lnline::LineEmulator> line_;
    std::unique_ptr<lnsim::Simulator> sim_;
};

struct Efficiency
{
    bool ok = false;
    double wireNs = 0, limitNs = 0, turnaroundNs = 0;
    double minSilenceChars = std::numeric_limits<double>::infinity();
    int glued = 0, requests = 0, replies = 0;
    long retries = 0, collisions = 0;  // a master that talks into a reply shows here
};

// The passes logged from `fromNs` on: from the end of the byte before their
// first request to the end of their last reply, against the limit.
Efficiency Measure(const Rig &rig, int64_t fromNs)
{
    Efficiency e;
    const auto frames = lnline::SplitFrames(lnline::ReadLog(rig.logPath()), rig.format);
    auto first = std::find_if(frames.begin(), frames.end(), [&](const lnline::Frame &f) { return f.startNs >= fromNs; });
    if (first == frames.begin() || first == frames.end() || first->dir != 'M')
        return e;
    const std::vector<lnline::Frame> timed(first, frames.end());
    const int64_t charNs = lnserial::CharacterNs(rig.format);
    e.wireNs = static_cast<double>(timed.back().endNs - (first - 1)->endNs);
    const auto turnarounds = lnline::TurnaroundsNs(timed, rig.format);
    for (int64_t t : turnarounds)
        e.turnaroundNs += static_cast<double>(t);
    for (const lnline::Frame &f : timed)
        e.requests += f.dir == 'M';
    e.limitNs = static_cast<double>(lnline::BusTimeNs(timed, rig.format))
                + e.requests * static_cast<double>(lnserial::FrameSilenceNs(rig.format)) + e.turnaroundNs;
    if (!turnarounds.empty())
        e.turnaroundNs /= static_cast<double>(turnarounds.size());
    e.minSilenceChars = lnline::MinMasterSilenceChars(timed);
    e.glued = lnline::GluedFrames(timed);
    // A full pass on the wire, every reply there: each request answered once.
    e.replies = static_cast<int>(turnarounds.size());
    e.ok = e.replies == e.requests && e.requests > 0 && charNs > 0;
    return e;
}

// Why the line's log gave no figure.
std::string LogProblem(const char *master, const Efficiency &e)
{
    return std::string(master) + ": the line's log shows " + std::to_string(e.requests) + " requests and "
         + std::to_string(e.replies) + " replies after them, not one reply to each";
}

Efficiency EnginePasses(Rig &rig, int passes, std::string *error)
{
    lnpoll::EngineConfig config;
    config.serial.device = rig.device();
    config.serial.format.baud = rig.format.baud;
    config.serial.format.parity = rig.format.parity;
    config.library = LN_BENCH_DRIVER_PATH;
    config.station = kStation;
    config.block = kBlockLength;
    lnpoll::PollEngine engine(config);
    if (!engine.loadDriver(error) || engine.openLine(error) != lnpoll::OpenError::None)
        return Efficiency();
    std::vector<lnpoll::Variable> vars;
    for (const Block &b : kReadList) {
        lnpoll::Variable v;
        if (!engine.parse(b.text, false, &v, error))
            return Efficiency();
        vars.push_back(v);
    }
    if (engine.setVariables(vars) != static_cast<int>(vars.size())) {
        *error = "the engine did not plan one request per block";
        return Efficiency();
    }
    if (!engine.pass().ok) {  // warm-up: the line and the controller settle
        *error = "the engine's first pass failed";
        return Efficiency();
    }
    const int64_t from = rig.now();
    const long collisions = rig.collisions();
    long retries = 0;
    for (int i = 0; i < passes; ++i) {
        const lnpoll::PassResult s = engine.pass();
        if (!s.ok) {
            *error = "an engine pass failed";
            return Efficiency();
        }
        retries += s.retries;
    }
    Efficiency e = Measure(rig, from);
    if (!e.ok)
        *error = LogProblem("engine", e);
    e.retries = retries;
    e.collisions = rig.collisions() - collisions;
    return e;
}

// libmodbus reads the same blocks, sleeping the silent interval before each.
bool LibmodbusScan(modbus_t *ctx, const lnserial::LineFormat &f)
{
    uint16_t registers[kBlockLength];
    uint8_t bits[kBlockLength];
    for (const Block &b : kReadList) {
        lnserial::SleepNs(lnserial::FrameSilenceNs(f));
        const int base = FindArea(QString::fromLatin1(b.area))->wireBase + b.address;
        const int n = b.bit ? modbus_read_bits(ctx, base, b.count, bits) : modbus_read_registers(ctx, base, b.count, registers);
        if (n != b.count)
            return false;
    }
    return true;
}

Efficiency LibmodbusPasses(Rig &rig, int passes, std::string *error)
{
    // No parity bit on a pty (its set-up would fail); the wire is 8E1 all the same.
    modbus_t *ctx = modbus_new_rtu(rig.device().c_str(), rig.format.baud, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, kStation) != 0 || modbus_connect(ctx) != 0) {
        *error = std::string("libmodbus: ") + modbus_strerror(errno);
        if (ctx)
            modbus_free(ctx);
        return Efficiency();
    }
    modbus_set_response_timeout(ctx, 1, 0);
    Efficiency e;
    if (LibmodbusScan(ctx, rig.format)) {
        const int64_t from = rig.now();
        const long collisions = rig.collisions();
        bool ok = true;
        for (int i = 0; i < passes && ok; ++i)
            ok = LibmodbusScan(ctx, rig.format);
        if (ok)
            e = Measure(rig, from);
        e.collisions = rig.collisions() - collisions;
    }
    if (!e.ok)
        *error = e.requests > 0 ? LogProblem("libmodbus", e) : "a libmodbus pass failed";
    modbus_close(ctx);
    modbus_free(ctx);
    return e;
}

void Line_Efficiency(benchmark::State &state)
{
    DeclareCounters(state, { "engine_ratio", "engine_pass_ms", "limit_pass_ms", "engine_min_silence_chars",
                             "engine_glued", "engine_retries", "engine_collisions", "libmodbus_collisions",
                             "turnaround_us", "libmodbus_ratio", "libmodbus_min_silence_chars", "libmodbus_glued" });
    const int baud = static_cast<int>(state.range(0));
    Efficiency engine, master;
    std::string error;
    const std::string name = "Line_Efficiency/" + std::to_string(baud);
    bool failed = false;
    for (auto _ : state) {  // one iteration
        // A failed attempt is told and made once more on a fresh line, so
        // one bad spell leaves the repetition's figures in the medians.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Rig rig(baud);
            failed = !rig.ok;
            if (failed) {
                FailRepetition(state, name.c_str(), rig.error);
                continue;
            }
            error.clear();
            engine = EnginePasses(rig, PassesAt(baud), &error);
            if (engine.ok)
                master = LibmodbusPasses(rig, PassesAt(baud), &error);
            failed = !engine.ok || !master.ok;
            if (!failed)
                break;
            FailRepetition(state, name.c_str(), error.empty() ? "an engine pass failed" : error);
        }
    }
    if (failed)
        return;
    const double passes = PassesAt(baud);
    state.counters["engine_ratio"] = engine.wireNs / engine.limitNs;
    state.counters["engine_pass_ms"] = engine.wireNs / passes / 1e6;
    state.counters["limit_pass_ms"] = engine.limitNs / passes / 1e6;
    state.counters["engine_min_silence_chars"] = engine.minSilenceChars;
    state.counters["engine_glued"] = engine.glued;
    state.counters["engine_retries"] = static_cast<double>(engine.retries);
    state.counters["engine_collisions"] = static_cast<double>(engine.collisions);
    state.counters["libmodbus_collisions"] = static_cast<double>(master.collisions);
    state.counters["turnaround_us"] = engine.turnaroundNs / 1e3;
    state.counters["libmodbus_ratio"] = master.wireNs / master.limitNs;
    state.counters["libmodbus_min_silence_chars"] = master.minSilenceChars;
    state.counters["libmodbus_glued"] = master.glued;
}

} // namespace

BENCHMARK(Line_Efficiency)
    ->Arg(9600)
    ->Arg(19200)
    ->Arg(115200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
