// The Modbus TCP gateway answering from the mirror on loopback: libmodbus
// clients, each on its own thread and connection, read V 0..9 as fast as
// they can from a server whose backend has every value polled and valid.
// The figure is the server's requests per second with 16 clients; one
// client is shown beside it, since with one request in flight at a time a
// single client measures the round trip rather than the server.
//
// The second figure, the poll pass's time with 16 clients reading
// within 2% of without, needs the server wired to PollEngine (a Backend on
// the engine, the GatewayThread beside its cycle). It belongs here as
// Gateway_PassTime: an engine polling ln-sim on a pty (as bench_line.cpp
// does), passes timed with no client and with 16 clients of this file's
// kind reading the mirror, the figure the ratio of the two medians within
// one run.
#include "fake_backend.h"
#include "modbus_tcp_server.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kStation = 1;
const int kRegisters = 10;
const int kReadsPerClient = 500;  // per client and iteration

struct Served
{
    FakeBackend backend;
    std::unique_ptr<lngateway::GatewayThread> gateway;
};

Served *Server()
{
    static std::unique_ptr<Served> served;
    if (!served) {
        std::unique_ptr<Served> s(new Served);
        std::vector<uint16_t> values;
        for (int i = 0; i < kRegisters; ++i)
            values.push_back(static_cast<uint16_t>(1000 + i));
        s->backend.set(kStation, AREA_V, 0, values);
        s->backend.poll(kStation, AREA_V, 0, kRegisters);
        lngateway::ServerConfig config;
        config.port = 0;
        s->gateway.reset(new lngateway::GatewayThread(config, &s->backend));
        std::string message;
        if (!s->gateway->start(&message)) {
            std::fprintf(stderr, "gateway: %s\n", message.c_str());
            return nullptr;
        }
        served = std::move(s);
    }
    return served.get();
}

void Gateway_MirrorReads(benchmark::State &state)
{
    const int clients = static_cast<int>(state.range(0));
    Served *served = Server();
    if (served == nullptr) {
        state.SkipWithError("no server");
        return;
    }
    std::vector<modbus_t *> contexts;
    for (int i = 0; i < clients; ++i) {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", served->gateway->port());
        if (ctx == nullptr || modbus_connect(ctx) != 0 || modbus_set_slave(ctx, kStation) != 0) {
            state.SkipWithError("client cannot connect");
            return;
        }
        contexts.push_back(ctx);
    }
    std::atomic<int64_t> failed{ 0 };
    int64_t requests = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (modbus_t *ctx : contexts) {
            threads.emplace_back([ctx, &failed] {
                uint16_t values[kRegisters];
                for (int i = 0; i < kReadsPerClient; ++i) {
                    if (modbus_read_registers(ctx, 0x0200, kRegisters, values) != kRegisters
                        || values[kRegisters - 1] != 1000 + kRegisters - 1)
                        ++failed;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        requests += static_cast<int64_t>(clients) * kReadsPerClient;
    }
    for (modbus_t *ctx : contexts) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    if (failed != 0)
        state.SkipWithError("a read failed or served a wrong value");
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(Gateway_MirrorReads)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The figure against its target, after the benchmark's own output.
class GatewayReporter : public benchmark::ConsoleReporter
{
public:
    double sixteen = -1;
    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!run.error_occurred && (median || single) && run.run_name.args == "16"
                && run.counters.count("requests_per_s"))
                sixteen = run.counters.at("requests_per_s").value;
        }
    }
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    GatewayReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.sixteen < 0) {
        std::printf("\ngateway, 16 clients, requests per second from the mirror: NOT RUN\n");
        return 1;
    }
    const bool met = reporter.sixteen >= 10000;
    std::printf("\ngateway, 16 clients, requests per second from the mirror: %.0f /s  target >= 10,000 /s  %s\n",
                reporter.sixteen, met ? "met" : "MISSED");
    return 0;
}
