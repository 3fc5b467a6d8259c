// The driver's own work: one exchange of the cycle, a rebuild of the read
// list, and host access to the mirror. Every benchmark starts from a freshly
// constructed driver.
#include "area_map.h"
#include "bench_support.h"
#include "driver_setup.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <time.h>
#include <vector>

namespace {

void IgnoreCallback(int, int, int, int) {}

// The settings every driver benchmark runs with.
void ResetDriver(ComInfo &info, int multiStation, int writeMode)
{
    ResetDriver(info, &IgnoreCallback);
    info.maxBlockLength = 64;
    info.multiStation = multiStation;
    info.writeMode = writeMode;
}

// A read reply carrying `dataBytes` bytes of a fixed pattern.
QByteArray ReadReply(int station, int function, int dataBytes)
{
    QByteArray data;
    for (int i = 0; i < dataBytes; ++i)
        data.append(static_cast<char>(0x11 * (i % 15)));
    return ::ReadReply(station, function, data);
}

// A cyclic block, as the planner makes them.
RW_VAR Block(const char *area, int address, int length, int station = 1)
{
    RW_VAR v = Var(area, address, length, station);
    v.requestId = -1;
    return v;
}

// ---------------------------------------------------------------- one exchange

// A cyclic read of one block, answered well every time: the block goes to the
// end of the one-entry list and comes straight back.
void RunReadExchanges(benchmark::State &state, const RW_VAR &block, const QByteArray &reply)
{
    ComInfo info;
    ResetDriver(info, 0, 2);
    RW_VAR var = block;
    AddListReadVar(&var);
    bool failed = false;
    for (auto _ : state) {
        if (failed)
            continue;
        Protocol *p = ComCommunication();
        benchmark::DoNotOptimize(p);
        if (DataCom(const_cast<QByteArray *>(&reply)) != LN_DATACOM_GOOD) {
            FailRepetition(state, "Exchange read", "the driver refused a good reply");
            failed = true;
        }
    }
}

void Exchange_WordRead(benchmark::State &state)
{
    // V 0, 10 registers: function 0x03, 20 data bytes.
    RunReadExchanges(state, Block("V", 0, 10), ReadReply(1, 0x03, 20));
}

void Exchange_BitRead(benchmark::State &state)
{
    // M 0, 2 bytes: function 0x01, 16 coils.
    RunReadExchanges(state, Block("M", 0, 2), ReadReply(1, 0x01, 2));
}

// Writes of one host request, all alike, so that the echo is one constant
// frame. The list is refilled, untimed, once per batch; a batch of pieces of
// one request is what a host write cut into pieces puts there.
void RunWriteExchanges(benchmark::State &state, const char *area, const QByteArray &data)
{
    const int kBatch = 64;
    ComInfo info;
    ResetDriver(info, 0, 2);
    RW_VAR record = Block(area, 8, 1);
    record.rwMode = 1;
    record.requestId = 7;
    record.data = data;

    AddListWriteVar(&record);
    const QByteArray echo = ComCommunication()->frame;  // a write is answered by its echo
    PLC_driver.sendQueue.clear();
    PLC_driver.writeList.clear();

    int left = 0;
    bool failed = false;
    for (auto _ : state) {
        if (failed)
            continue;
        if (left == 0) {
            state.PauseTiming();
            for (int i = 0; i < kBatch; ++i)
                AddListWriteVar(&record);
            left = kBatch;
            state.ResumeTiming();
        }
        Protocol *p = ComCommunication();
        // After five writes in a row the cyclic list gets its turn; with none
        // there the driver says "nothing" once and the writes go on.
        if (!p)
            p = ComCommunication();
        benchmark::DoNotOptimize(p);
        if (DataCom(const_cast<QByteArray *>(&echo)) != LN_DATACOM_GOOD) {
            FailRepetition(state, "Exchange write", "the driver refused a good echo");
            failed = true;
        }
        --left;
    }
}

void Exchange_WriteRegister(benchmark::State &state)
{
    // V 8, one register: function 0x06.
    RunWriteExchanges(state, "V", Bytes({0x34, 0x12}));
}

void Exchange_WriteCoil(benchmark::State &state)
{
    // Y 8, one coil: function 0x05.
    RunWriteExchanges(state, "Y", Bytes({1}));
}

// ---------------------------------------------------------------- read-list rebuild

// A fixed pseudo-random sequence, the same on every run and machine.
struct Lcg
{
    std::uint32_t state;
    explicit Lcg(std::uint32_t seed) : state(seed) {}
    int Below(int n)
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
    }
};

// Host variables spread over all thirteen areas, within each area's range,
// 1 to 16 bits or 1 to 4 registers long, in no particular order; in
// per-station grouping over 32 stations.
QList<Keyboard> HostVariables(int count, bool stations)
{
    struct AreaSpan { const char *name; bool bits; int capacity; };
    static const AreaSpan kAreas[] = {
        { "X", true, 1024 },  { "Y", true, 1024 },  { "M", true, 12288 }, { "SM", true, 256 },
        { "S", true, 2048 },  { "T", true, 1024 },  { "C", true, 256 },   { "V", false, 14848 },
        { "AI", false, 256 }, { "AQ", false, 256 }, { "TCV", false, 1024 }, { "CCV", false, 256 },
        { "SV", false, 256 },
    };
    const int kAreaCount = sizeof kAreas / sizeof kAreas[0];
    Lcg random(12345);
    QList<Keyboard> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        const AreaSpan &area = kAreas[random.Below(kAreaCount)];
        Keyboard k = Keyboard();
        k.areaName = QString::fromLatin1(area.name);
        k.length = 1 + random.Below(area.bits ? 16 : 4);
        k.address = random.Below(area.capacity - k.length + 1);
        k.station = static_cast<unsigned char>(stations ? 1 + random.Below(32) : 1);
        out.append(k);
    }
    return out;
}

void RunRebuild(benchmark::State &state, int multiStation)
{
    ComInfo info;
    ResetDriver(info, multiStation, 2);
    QList<Keyboard> variables = HostVariables(static_cast<int>(state.range(0)), multiStation != 0);
    int blocks = 0;
    for (auto _ : state) {
        blocks = ReCreatReadVarList(variables);
        benchmark::DoNotOptimize(blocks);
    }
    state.counters["blocks"] = blocks;
}

void Rebuild_PerArea(benchmark::State &state) { RunRebuild(state, 0); }
void Rebuild_PerStation(benchmark::State &state) { RunRebuild(state, 1); }

double ThreadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The growth from 10,000 to 100,000 variables as one paired figure. Every
// iteration times one rebuild of the large list and one of each of ten small
// lists, in turn, on this thread's CPU clock, so that a slow spell of a
// shared machine falls on both sides of the ratio instead of on one
// benchmark's median. The small lists are the large one cut in ten by
// address, a tenth of each area's range each: together they hold the same
// variables, as densely, so they make as many blocks per variable and touch
// as much memory as the large list. Linear work gives 10 x.
void RunRebuildGrowth(benchmark::State &state, int multiStation)
{
    const int kLarge = 100000, kSlices = 10;
    ComInfo info;
    ResetDriver(info, multiStation, 2);
    QList<Keyboard> large = HostVariables(kLarge, multiStation != 0);
    // Each small list made on its own, in the large one's order, with names
    // of its own, as HostVariables makes a list: laid out in memory alike.
    std::vector<QList<Keyboard>> small(kSlices);
    for (int slice = 0; slice < kSlices; ++slice) {
        for (const Keyboard &k : large) {
            if (k.address * kSlices / FindArea(k.areaName)->capacity != slice)
                continue;
            Keyboard copy = k;
            copy.areaName = QString::fromLatin1(k.areaName.toLatin1());
            small[static_cast<size_t>(slice)].append(copy);
        }
    }
    double smallNs = 0, largeNs = 0;
    for (auto _ : state) {
        const double t0 = ThreadCpuNs();
        benchmark::DoNotOptimize(ReCreatReadVarList(large));
        const double t1 = ThreadCpuNs();
        for (QList<Keyboard> &slice : small)
            benchmark::DoNotOptimize(ReCreatReadVarList(slice));
        const double t2 = ThreadCpuNs();
        largeNs += t1 - t0;
        smallNs += t2 - t1;
    }
    // Per rebuild: the large one against the mean of the small ones.
    state.counters["growth"] = largeNs / (smallNs / kSlices);
    // The work beside the time: every variable is one piece here (none is
    // longer than a block), and every block one record made.
    double largeWork = large.size() + ReCreatReadVarList(large), smallWork = 0;
    for (QList<Keyboard> &slice : small)
        smallWork += slice.size() + ReCreatReadVarList(slice);
    state.counters["work_growth"] = largeWork / (smallWork / kSlices);
}

void Rebuild_GrowthPerArea(benchmark::State &state)
{
    RunRebuildGrowth(state, 0);
}
void Rebuild_GrowthPerStation(benchmark::State &state)
{
    RunRebuildGrowth(state, 1);
}

// ---------------------------------------------------------------- mirror access

const int kAccessRegisters = 10;

void RunGet(benchmark::State &state, const char *area, int count)
{
    QString name = QString::fromLatin1(area);
    QByteArray values;
    bool failed = false;
    for (auto _ : state) {
        if (failed)
            continue;
        if (GetRegisterData(&name, 0, 1, &values, count) != 1) {
            FailRepetition(state, "Mirror get", "GetRegisterData refused the read");
            failed = true;
        }
        benchmark::DoNotOptimize(values.constData());
    }
}

void RunSet(benchmark::State &state, const char *area, int count, int bytesPerUnit)
{
    QString name = QString::fromLatin1(area);
    QByteArray values(count * bytesPerUnit, 1);
    bool failed = false;
    for (auto _ : state) {
        if (failed)
            continue;
        if (SetRegisterData(&name, 0, 1, &values, count) != 1) {
            FailRepetition(state, "Mirror set", "SetRegisterData refused the write");
            failed = true;
        }
        benchmark::ClobberMemory();
    }
}

// Writes go to the mirror only (writeMode 0): the write queue is the cycle's business.
void Mirror_GetSingle(benchmark::State &state)
{
    ComInfo info;
    ResetDriver(info, 0, 0);
    RunGet(state, "V", kAccessRegisters);
}

void Mirror_SetSingle(benchmark::State &state)
{
    ComInfo info;
    ResetDriver(info, 0, 0);
    RunSet(state, "V", kAccessRegisters, 2);
}

void Mirror_GetSingleBits(benchmark::State &state)
{
    ComInfo info;
    ResetDriver(info, 0, 0);
    RunGet(state, "M", 16);
}

void Mirror_SetSingleBits(benchmark::State &state)
{
    ComInfo info;
    ResetDriver(info, 0, 0);
    RunSet(state, "M", 16, 1);
}

// Fills the per-station cache with `records` register records: 10,000 per
// station from station 1 on, so the timed window (station 1, V 0 to 9) is
// among them and no access creates a record.
void PrefillCache(int records)
{
    QString name = QString::fromLatin1("V");
    QByteArray values;
    for (int i = 0; i < records; ++i)
        GetRegisterData(&name, i % 10000, 1 + i / 10000, &values, 1);
}

void Mirror_GetMulti(benchmark::State &state)
{
    ComInfo info;
    ResetDriver(info, 1, 0);
    PrefillCache(static_cast<int>(state.range(0)));
    RunGet(state, "V", kAccessRegisters);
    state.counters["records"] = PLC_driver.extendList.size();
}

void Mirror_SetMulti(benchmark::State &state)
{
    ComInfo info;
    ResetDriver(info, 1, 0);
    PrefillCache(static_cast<int>(state.range(0)));
    RunSet(state, "V", kAccessRegisters, 2);
    state.counters["records"] = PLC_driver.extendList.size();
}

} // namespace

BENCHMARK(Exchange_WordRead);
BENCHMARK(Exchange_BitRead);
BENCHMARK(Exchange_WriteRegister);
BENCHMARK(Exchange_WriteCoil);
BENCHMARK(Rebuild_PerArea)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Rebuild_PerStation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Rebuild_GrowthPerArea)
    ->Iterations(32)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
BENCHMARK(Rebuild_GrowthPerStation)
    ->Iterations(32)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
BENCHMARK(Mirror_GetSingle);
BENCHMARK(Mirror_SetSingle);
BENCHMARK(Mirror_GetSingleBits);
BENCHMARK(Mirror_SetSingleBits);
BENCHMARK(Mirror_GetMulti)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(Mirror_SetMulti)->Arg(100)->Arg(10000)->Arg(100000);
