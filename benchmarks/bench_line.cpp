// The host engine against a plain libmodbus master, on one pseudo-terminal
// pair served by the same simulated controller: the same two blocks read in
// turn, at the same inter-frame delay. Only the master's thread is timed for
// CPU; the slave runs in the simulator's own thread.
#include "area_map.h"
#include "ln_sim.h"
#include "poll_engine.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <chrono>
#include <memory>
#include <string>
#include <time.h>

namespace {

const int kBaud = 115200;
// A pty carries no parity bits; both masters set up the line alike.
const char kParity = 'N';
const int kStation = 1;
const int kRegisters = 10;  // V 0 to 9, function 0x03
const int kCoils = 16;      // M 0 to 15, function 0x01
const int kExchanges = 400; // per repetition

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

lnpoll::SerialSettings LineSettings(const std::string &device)
{
    lnpoll::SerialSettings s;
    s.device = device;
    s.baud = kBaud;
    s.parity = kParity;
    return s;
}

// The engine waits this long in silence before every request; the libmodbus
// master is made to wait as long, so both run at the same inter-frame delay.
long InterFrameUs(const lnpoll::SerialSettings &s)
{
    return static_cast<long>(lnpoll::RtuTiming::Of(s).silentUs);
}

double ThreadCpuUs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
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

void Report(benchmark::State &state, long exchanges, double wallUs, double cpuUs, long interFrameUs)
{
    state.counters["exchanges_per_s"] = exchanges * 1e6 / wallUs;
    state.counters["cpu_us_per_exchange"] = cpuUs / exchanges;
    state.counters["inter_frame_us"] = static_cast<double>(interFrameUs);
}

void Line_Engine(benchmark::State &state)
{
    std::string error;
    lnsim::Simulator *slave = Slave(&error);
    if (!slave) {
        state.SkipWithError(error.c_str());
        return;
    }
    lnpoll::EngineConfig config;
    config.serial = LineSettings(slave->devicePath());
    config.library = LN_BENCH_DRIVER_PATH;
    config.station = kStation;
    lnpoll::PollEngine engine(config);
    if (!engine.loadDriver(&error) || engine.openLine(&error) != lnpoll::OpenError::None) {
        state.SkipWithError(error.c_str());
        return;
    }
    lnpoll::Variable words, bits;
    words.area = "V";
    words.count = kRegisters;
    bits.area = "M";
    bits.bit = true;
    bits.count = kCoils;
    if (engine.setVariables({ words, bits }) != 2) {
        state.SkipWithError("the engine did not plan two blocks");
        return;
    }
    long exchanges = 0;
    const double wall0 = WallUs(), cpu0 = ThreadCpuUs();
    for (auto _ : state) {
        lnpoll::Exchange e;
        if (!engine.step(&e) || e.code != 1) {
            state.SkipWithError("an exchange failed");
            return;
        }
        ++exchanges;
    }
    Report(state, exchanges, WallUs() - wall0, ThreadCpuUs() - cpu0, InterFrameUs(config.serial));
}

void Line_Libmodbus(benchmark::State &state)
{
    std::string error;
    lnsim::Simulator *slave = Slave(&error);
    if (!slave) {
        state.SkipWithError(error.c_str());
        return;
    }
    const lnpoll::SerialSettings settings = LineSettings(slave->devicePath());
    const long interFrameUs = InterFrameUs(settings);
    modbus_t *ctx = modbus_new_rtu(settings.device.c_str(), settings.baud, settings.parity, 8, 1);
    if (!ctx || modbus_set_slave(ctx, kStation) != 0 || modbus_connect(ctx) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        if (ctx)
            modbus_free(ctx);
        return;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    const int wordBase = FindArea(QString::fromLatin1("V"))->wireBase;
    const int bitBase = FindArea(QString::fromLatin1("M"))->wireBase;
    uint16_t registers[kRegisters];
    uint8_t coils[kCoils];
    long exchanges = 0;
    bool ok = true;
    const double wall0 = WallUs(), cpu0 = ThreadCpuUs();
    for (auto _ : state) {
        SleepUs(interFrameUs);
        const int n = (exchanges % 2 == 0) ? modbus_read_registers(ctx, wordBase, kRegisters, registers)
                                           : modbus_read_bits(ctx, bitBase, kCoils, coils);
        if (n != ((exchanges % 2 == 0) ? kRegisters : kCoils)) {
            ok = false;
            break;
        }
        ++exchanges;
    }
    const double wall = WallUs() - wall0, cpu = ThreadCpuUs() - cpu0;
    modbus_close(ctx);
    modbus_free(ctx);
    if (!ok) {
        state.SkipWithError("an exchange failed");
        return;
    }
    Report(state, exchanges, wall, cpu, interFrameUs);
}

} // namespace

BENCHMARK(Line_Engine)->Iterations(kExchanges)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Line_Libmodbus)->Iterations(kExchanges)->UseRealTime()->Unit(benchmark::kMicrosecond);
