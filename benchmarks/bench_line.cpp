// The host engine against a plain libmodbus master, on one pseudo-terminal
// pair served by the same simulated controller: the same two blocks read in
// turn, at the same inter-frame delay. Only the master's thread is timed for
// CPU; the slave runs in the simulator's own thread. The two take turns on
// the line within every repetition (each locks it while it polls).
#include "area_map.h"
#include "bench_support.h"
#include "ln_sim.h"
#include "poll_engine.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <time.h>

namespace {

const int kBaud = 115200;
// A pty carries no parity bits; both masters set up the line alike.
const char kParity = 'N';
const int kStation = 1;
const int kRegisters = 10;  // V 0 to 9, function 0x03
const int kCoils = 16;      // M 0 to 15, function 0x01
const int kExchanges = 400; // per master and repetition

lnsim::Simulator *Slave(std::string *error)
{
    static std::unique_ptr<lnsim::Simulator> slave;
    if (!slave) {
        lnsim::Options options;
        options.stations = { kStation };
        options.baud = kBaud;
        std::unique_ptr<lnsim::Simulator> s(new lnsim::Simulator(options));
        if (!s->openPty(error))
            return nullptr;
        slave = std::move(s);
    }
    return slave.get();
}

lnpoll::LineSettings LineSettings(const std::string &device)
{
    lnpoll::LineSettings s;
    s.device = device;
    s.format.baud = kBaud;
    s.format.parity = kParity;
    return s;
}

// The engine waits this long in silence before every request; the libmodbus
// master is made to wait as long, so both run at the same inter-frame delay.
long InterFrameUs(const lnpoll::LineSettings &s)
{
    return static_cast<long>(lnpoll::RtuTiming::Of(s).silenceNs / 1000);
}

double ThreadCpuUs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double WallUs()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::micro>>(steady_clock::now().time_since_epoch()).count();
}

void SleepUs(long us)
{
    timespec t = { us / 1000000, (us % 1000000) * 1000 };
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {
    }
}

struct Run
{
    long exchanges = 0;
    double wallUs = 0, cpuUs = 0;
    bool ok = false;
};

// The engine polls the two blocks for `exchanges` exchanges.
Run EngineRun(lnsim::Simulator *slave, long exchanges, std::string *error)
{
    Run r;
    lnpoll::EngineConfig config;
    config.serial = LineSettings(slave->devicePath());
    config.library = LN_BENCH_DRIVER_PATH;
    config.station = kStation;
    lnpoll::PollEngine engine(config);
    if (!engine.loadDriver(error) || engine.openLine(error) != lnpoll::OpenError::None)
        return r;
    lnpoll::Variable words, bits;
    words.area = "V";
    words.count = kRegisters;
    bits.area = "M";
    bits.bit = true;
    bits.count = kCoils;
    if (engine.setVariables({ words, bits }) != 2) {
        *error = "the engine did not plan two blocks";
        return r;
    }
    lnpoll::Exchange e;
    const double wall0 = WallUs(), cpu0 = ThreadCpuUs();
    for (; r.exchanges < exchanges; ++r.exchanges) {
        if (!engine.step(&e) || e.code != LN_DATACOM_GOOD) {
            *error = "an engine exchange failed";
            return r;
        }
    }
    r.cpuUs = ThreadCpuUs() - cpu0;
    r.wallUs = WallUs() - wall0;
    r.ok = true;
    return r;
}

// A libmodbus master reads the same blocks in turn, sleeping the engine's
// silent interval before each request.
Run LibmodbusRun(lnsim::Simulator *slave, long exchanges, std::string *error)
{
    Run r;
    const lnpoll::LineSettings settings = LineSettings(slave->devicePath());
    const long interFrameUs = InterFrameUs(settings);
    modbus_t *ctx = modbus_new_rtu(settings.device.c_str(), settings.format.baud, settings.format.parity, 8, 1);
    if (!ctx || modbus_set_slave(ctx, kStation) != 0 || modbus_connect(ctx) != 0) {
        *error = modbus_strerror(errno);
        if (ctx)
            modbus_free(ctx);
        return r;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    const int wordBase = FindArea(QString::fromLatin1("V"))->wireBase;
    const int bitBase = FindArea(QString::fromLatin1("M"))->wireBase;
    uint16_t registers[kRegisters];
    uint8_t coils[kCoils];
    r.ok = true;
    const double wall0 = WallUs(), cpu0 = ThreadCpuUs();
    for (; r.exchanges < exchanges; ++r.exchanges) {
        SleepUs(interFrameUs);
        const bool words = r.exchanges % 2 == 0;
        const int n = words ? modbus_read_registers(ctx, wordBase, kRegisters, registers)
                            : modbus_read_bits(ctx, bitBase, kCoils, coils);
        if (n != (words ? kRegisters : kCoils)) {
            *error = "a libmodbus exchange failed";
            r.ok = false;
            break;
        }
    }
    r.cpuUs = ThreadCpuUs() - cpu0;
    r.wallUs = WallUs() - wall0;
    modbus_close(ctx);
    modbus_free(ctx);
    return r;
}

// Both masters in every repetition, one after the other (the order swapped
// each time), so each repetition yields a paired ratio and the spread of the
// ratios shows how far apart the two really are.
void Line_Pair(benchmark::State &state)
{
    DeclareCounters(state, { "engine_exchanges_per_s", "libmodbus_exchanges_per_s", "engine_cpu_us", "libmodbus_cpu_us",
                             "rate_ratio", "cpu_ratio", "inter_frame_us" });
    std::string error;
    lnsim::Simulator *slave = Slave(&error);
    static int round = 0;
    Run engine, master;
    bool failed = false;
    for (auto _ : state) {  // one iteration
        if (!slave) {
            FailRepetition(state, "Line_Pair", error);
            failed = true;
            continue;
        }
        // A failed attempt is told and made once more, so one bad spell
        // leaves the repetition's figures in the medians.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool engineFirst = round++ % 2 == 0;
            engine = master = Run();
            if (engineFirst)
                engine = EngineRun(slave, kExchanges, &error);
            if (engine.ok || !engineFirst)
                master = LibmodbusRun(slave, kExchanges, &error);
            if (!engineFirst && master.ok)
                engine = EngineRun(slave, kExchanges, &error);
            failed = !engine.ok || !master.ok;
            if (!failed)
                break;
            FailRepetition(state, "Line_Pair", error);
        }
    }
    if (failed)
        return;
    const double engineCount = static_cast<double>(engine.exchanges);  // thousands: exact as a double
    const double masterCount = static_cast<double>(master.exchanges);
    const double engineRate = engineCount * 1e6 / engine.wallUs;
    const double masterRate = masterCount * 1e6 / master.wallUs;
    const double engineCpu = engine.cpuUs / engineCount;
    const double masterCpu = master.cpuUs / masterCount;
    state.counters["engine_exchanges_per_s"] = engineRate;
    state.counters["libmodbus_exchanges_per_s"] = masterRate;
    state.counters["engine_cpu_us"] = engineCpu;
    state.counters["libmodbus_cpu_us"] = masterCpu;
    state.counters["rate_ratio"] = engineRate / masterRate;
    state.counters["cpu_ratio"] = engineCpu / masterCpu;
    state.counters["inter_frame_us"] = static_cast<double>(InterFrameUs(LineSettings(slave->devicePath())));
}

double Quantile(const std::vector<double> &values, double q)
{
    std::vector<double> v(values);
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    const double at = q * static_cast<double>(v.size() - 1);
    const size_t low = static_cast<size_t>(at);
    const size_t high = low + 1 < v.size() ? low + 1 : low;
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

} // namespace

BENCHMARK(Line_Pair)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("q1", [](const std::vector<double> &v) { return Quantile(v, 0.25); })
    ->ComputeStatistics("q3", [](const std::vector<double> &v) { return Quantile(v, 0.75); });
