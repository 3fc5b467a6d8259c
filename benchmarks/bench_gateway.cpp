// The Modbus TCP gateway answering from the mirror on loopback: libmodbus
// clients, each on its own thread and connection, read V 0..9 as fast as
// they can from a server whose backend has every value polled and valid.
// The figure is the server's requests per second with 16 clients; one
// client is shown beside it, since with one request in flight at a time a
// single client measures the round trip rather than the server.
//
//
// Gateway_PassTime: ln-poll --serve polling its simulated controller on a
// pty, the pass times it prints with no client and with 16 clients of the
// kind above reading its mirror as fast as they can, in interleaved rounds;
// the figure is the ratio of the two medians, within one run.
//
// Gateway_WriteWindow: ln-poll --serve on its simulated controller; a client
// writes V5 and at once reads V0..V9, again and again. The figure is the
// longest time from a write's answer to the first read answered with
// values (0 when none got 0x0B), beside one exchange, the target.
//
// Gateway_AnswersUnderPull: ln-poll --serve over TCP to an ln-sim that is
// stopped (SIGSTOP: it answers nothing) for 6 s; clients write, read through
// the line and read the mirror throughout. The figure is the longest answer
// time, beside the answer deadline.
#include "fake_backend.h"
#include "modbus_tcp_server.h"
#include "process.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kStation = 1;
// One read takes V0 to V9, which start at wire address 0x0200. The other addresses used below
// follow from that: 0x0205 is V5, and 0x0264 is V100, since 0x64 is 100.
const int kRegisters = 10;
const int kReadsPerClient = 500;  // per client and iteration

// The gateway holds a pointer to the backend. Members are destroyed in reverse order of
// declaration, so the gateway goes first and its backend outlives it; keep this order.
struct Served
{
    FakeBackend backend;
    std::unique_ptr<lngateway::GatewayThread> gateway;
};

// Builds the server on the first call and hands the same one to every later call, so the runs with
// 1 and with 16 clients meet the same server. The static keeps ownership. After a failed start it
// stays empty, so the next call tries again.
Served *Server()
{
    static std::unique_ptr<Served> served;
    if (!served) {
        std::unique_ptr<Served> s(new Served);
        std::vector<uint16_t> values;
        // Register i holds 1000 + i, so V9 holds 1009, the value each client checks.
        for (int i = 0; i < kRegisters; ++i)
            values.push_back(static_cast<uint16_t>(1000 + i));
        s->backend.set(kStation, AREA_V, 0, values);
        s->backend.poll(kStation, AREA_V, 0, kRegisters);
        lngateway::ServerConfig config;
        // Port 0 leaves the choice to the system; clients ask the running gateway for the port it
        // got.
        config.port = 0;
        s->gateway.reset(new lngateway::GatewayThread(config, &s->backend));
        std::string message;
        if (!s->gateway->start(&message)) {
            std::fprintf(stderr, "gateway: %s\n", message.c_str());
            return nullptr;
        }
        // Only the pointer moves. The Served object stays where it is on the heap, so the backend
        // address given to the gateway remains valid.
        served = std::move(s);
    }
    return served.get();
}

// Connections are made before the timed loop, so the figure holds no connection set-up. Each
// iteration starts one thread per client and joins them all; with 16 clients that is 16 * 500 =
// 8000 requests.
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
            // The context is captured by value because the loop variable moves on while the thread
            // runs. The failure count can be a reference, as the threads are joined before it goes
            // out of scope.
            threads.emplace_back([ctx, &failed] {
                uint16_t values[kRegisters];
                for (int i = 0; i < kReadsPerClient; ++i) {
                    // A read counts as good only if all ten registers came and the last one is
                    // 1000 + 10 - 1 = 1009, so a fast but wrong answer cannot pass as throughput.
                    if (modbus_read_registers(ctx, 0x0200, kRegisters, values) != kRegisters
                        || values[kRegisters - 1] != 1000 + kRegisters - 1)
                        ++failed;
                }
            });
        }
        // Every thread must end before the next iteration hands its context to a new one, since a
        // libmodbus context carries one exchange at a time.
        for (std::thread &t : threads)
            t.join();
        requests += static_cast<int64_t>(clients) * kReadsPerClient;
    }
    for (modbus_t *ctx : contexts) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // The error mark makes the reporter at the end pass over this run, so a rate that includes
    // failed reads is never held against the target.
    if (failed != 0)
        state.SkipWithError("a read failed or served a wrong value");
    // The count covers all iterations; kIsRate divides it by the elapsed time, which is wall time
    // because the benchmark is registered with UseRealTime.
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}

// A port free now, for ln-poll to take.
int FreePort()
{
    // The address is zeroed, so bind sees port 0 and the system picks a free port, which
    // getsockname then reads back. If either call fails the result is 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        a.sin_port = 0;
    // The socket has to be closed before returning, as ln-poll binds the same port itself.
    close(fd);
    return ntohs(a.sin_port);
}

// The pass times ("ms") of the next `count` whole passes ln-poll prints.
bool Passes(Process &poll, int count, std::vector<double> *ms)
{
    const std::string key = "\"ms\":";
    // The pass under way began in the other phase.
    if (!poll.waitFor(key, 30))
        return false;
    // The scan below starts here, so the pass just waited for is left out. The count only sets how
    // many passes to wait for; the values are then taken from all the text that has arrived since
    // this point.
    const size_t from = poll.out().size();
    for (int i = 0; i < count; ++i) {
        if (!poll.waitFor(key, 30))
            return false;
    }
    const std::string &out = poll.out();
    // strtod stops at the first character that is not part of the number, so the text after the
    // key needs no further parsing. Values are appended, which lets the caller gather several
    // rounds in one vector.
    for (size_t at = out.find(key, from); at != std::string::npos; at = out.find(key, at + 1))
        ms->push_back(std::strtod(out.c_str() + at + key.size(), nullptr));
    return true;
}

// Takes a copy because nth_element reorders its input. The vector must not be empty. With an even
// count the upper of the two middle values is returned: for 1, 2, 3, 4 the index is 2 and the
// result 3.
double Median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Each round runs a quiet phase and then a served phase against the same ln-poll process, so a
// slow drift of the machine falls on both sides of the ratio. The five rounds wait for 5 * 40 =
// 200 passes on each side.
void Gateway_PassTime(benchmark::State &state)
{
    const int kClients = 16, kRounds = 5, kPassesPerPhase = 40;
    const int port = FreePort();
    Process poll(LN_BENCH_POLL_PATH, { "--simulate", "V0:10", "V100:20", "M0:32", "-l", "0", "--json", "--serve",
                                       "127.0.0.1:" + std::to_string(port) });
    std::vector<double> quiet, served;
    std::atomic<int64_t> requests{ 0 }, failed{ 0 };
    for (auto _ : state) {
        // Waits for a first good pass, so that start-up is over before any pass time is taken.
        if (!poll.waitFor("\"ok\":true", 30)) {
            state.SkipWithError("ln-poll polls nothing");
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            if (!Passes(poll, kPassesPerPhase, &quiet)) {
                state.SkipWithError("ln-poll stopped printing passes");
                return;
            }
            // Lives for one round only; the threads hold a reference to it and are joined before
            // the round ends.
            std::atomic<bool> stop{ false };
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i) {
                clients.emplace_back([&] {
                    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
                    if (ctx == nullptr || modbus_connect(ctx) != 0 || modbus_set_slave(ctx, kStation) != 0) {
                        // A client that cannot connect only raises the count and leaves. The round
                        // goes on with fewer clients, and the check after the loop then drops the
                        // whole result.
                        ++failed;
                        if (ctx != nullptr)
                            modbus_free(ctx);
                        return;
                    }
                    uint16_t values[kRegisters];
                    // No pause between reads: each client sends its next request as soon as the
                    // last is answered, which is the load the served phase is meant to have.
                    while (!stop) {
                        if (modbus_read_registers(ctx, 0x0200, kRegisters, values) == kRegisters)
                            ++requests;
                        else
                            ++failed;
                    }
                    modbus_close(ctx);
                    modbus_free(ctx);
                });
            }
            const bool ok = Passes(poll, kPassesPerPhase, &served);
            // The clients are stopped and joined before the outcome of the phase is looked at.
            // Returning earlier would destroy joinable threads, and that ends the program through
            // std::terminate.
            stop = true;
            for (std::thread &t : clients)
                t.join();
            if (!ok) {
                state.SkipWithError("ln-poll stopped printing passes");
                return;
            }
        }
    }
    poll.signal(SIGTERM);
    poll.wait();
    // Without a single good read there was no load, and the ratio would compare two quiet phases.
    if (failed != 0 || requests == 0) {
        state.SkipWithError("a client failed to connect or to read the mirror");
        return;
    }
    state.counters["quiet_ms"] = Median(quiet);
    state.counters["served_ms"] = Median(served);
    // Medians keep a few slow passes from deciding the figure. For example 10.1 ms served against
    // 10.0 ms quiet gives 1.010, within the target of 1.020.
    state.counters["pass_ratio"] = Median(served) / Median(quiet);
    state.counters["client_reads"] = static_cast<double>(requests);
}

double SecondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns a connected context that the caller must close and free, or null after freeing what was
// allocated.
modbus_t *Connect(int port)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr || modbus_connect(ctx) != 0 || modbus_set_slave(ctx, kStation) != 0) {
        if (ctx != nullptr)
            modbus_free(ctx);
        return nullptr;
    }
    // Longer than any answer may take, so that a late one is measured, not cut.
    modbus_set_response_timeout(ctx, 30, 0);
    return ctx;
}

// After each confirmed write the client reads without pause until values come back. The window is
// noted at each 0x0B answer, so it runs from the write's answer to the last refusal, and it stays
// 0 if the first read already succeeds.
void Gateway_WriteWindow(benchmark::State &state)
{
    const int kWrites = 100;
    const int port = FreePort();
    Process poll(LN_BENCH_POLL_PATH,
                 { "--simulate", "V0:10", "-l", "200", "--json", "--serve", "127.0.0.1:" + std::to_string(port) });
    std::vector<double> exchangeMs;
    double longest = 0;
    int notValid = 0, failed = 0;
    for (auto _ : state) {
        if (!poll.waitFor("\"ok\":true", 30)) {
            state.SkipWithError("ln-poll polls nothing");
            return;
        }
        modbus_t *ctx = Connect(port);
        if (ctx == nullptr) {
            state.SkipWithError("client cannot connect");
            return;
        }
        for (int i = 0; i < kWrites; ++i) {
            // Each write carries its own number, 0 to 99, so the value read back shows whether the
            // mirror holds this write or an earlier one.
            if (modbus_write_register(ctx, 0x0205, static_cast<uint16_t>(i)) != 1) {
                ++failed;
                continue;
            }
            const auto written = std::chrono::steady_clock::now();
            uint16_t values[kRegisters];
            for (;;) {
                if (modbus_read_registers(ctx, 0x0200, kRegisters, values) == kRegisters) {
                    // V5 is the sixth register of the block: 0x0205 - 0x0200 = 5. An older value
                    // here means the gateway served stale data as valid, which fails the run.
                    if (values[5] != i)
                        ++failed;
                    break;
                }
                // libmodbus reports exception 0x0B as EMBXGTAR, the one error that means try
                // again. The 10 s limit keeps a gateway that never recovers from holding the loop
                // forever.
                if (errno != EMBXGTAR || SecondsSince(written) > 10) {
                    ++failed;
                    break;
                }
                ++notValid;
                longest = std::max(longest, SecondsSince(written));
            }
            poll.waitFor("never printed", 0);  // keeps ln-poll's output drained
        }
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // One exchange: a pass reads V0..V9 in one frame.
    const std::string &out = poll.out();
    const std::string key = "\"ms\":";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
        exchangeMs.push_back(std::strtod(out.c_str() + at + key.size(), nullptr));
    poll.signal(SIGTERM);
    poll.wait();
    if (failed != 0 || exchangeMs.empty()) {
        state.SkipWithError("a write or read failed, or ln-poll printed no pass");
        return;
    }
    state.counters["window_ms"] = longest * 1000;
    state.counters["exchange_ms"] = Median(exchangeMs);
    state.counters["answers_0x0B"] = notValid;
}

// Three clients keep asking while the controller runs for 1 s, is frozen for 6 s and runs again
// for 2 s. All of them feed one shared maximum, so the figure is the worst answer of any kind in
// any phase.
void Gateway_AnswersUnderPull(benchmark::State &state)
{
    const int port = FreePort();
    Process sim(LN_BENCH_SIM_PATH, { "--tcp", "0", "--still" });
    if (!sim.waitFor("on tcp://127.0.0.1:", 30)) {
        state.SkipWithError("ln-sim does not listen");
        return;
    }
    const std::string &said = sim.out();
    const std::string device = "tcp://127.0.0.1:" + std::to_string(std::atoi(said.c_str() + said.rfind(':') + 1));
    Process poll(LN_BENCH_POLL_PATH, { device, "V0:10", "-o", "0.5", "--retries", "1", "-l", "200", "--json", "--serve",
                                       "127.0.0.1:" + std::to_string(port) });
    std::atomic<double> longest{ 0 };
    std::atomic<int64_t> answers{ 0 }, failed{ 0 };
    for (auto _ : state) {
        if (!poll.waitFor("\"ok\":true", 30)) {
            state.SkipWithError("ln-poll polls nothing");
            return;
        }
        std::atomic<bool> stop{ false };
        std::vector<std::thread> clients;
        // A write, a read through the line (V100, not polled), a read of the mirror.
        for (int kind = 0; kind < 3; ++kind) {
            // The kind is captured by value because the loop changes it while the threads run; all
            // else is shared by reference and outlives the join.
            clients.emplace_back([&, kind] {
                modbus_t *ctx = Connect(port);
                if (ctx == nullptr) {
                    ++failed;
                    return;
                }
                uint16_t values[kRegisters];
                for (int i = 0; !stop; ++i) {
                    const auto asked = std::chrono::steady_clock::now();
                    const int n = kind == 0 ? modbus_write_register(ctx, 0x0205, static_cast<uint16_t>(i))
                                : kind == 1 ? modbus_read_registers(ctx, 0x0264, 3, values)
                                            : modbus_read_registers(ctx, 0x0200, kRegisters, values);
                    // An answer, values or an exception; no answer at all is a failure.
                    if (n < 0 && errno != EMBXGTAR && errno != EMBXSBUSY)
                        ++failed;
                    // Failed requests are counted here too, but the figures are reported only when
                    // there were none, so a reported count holds real answers alone.
                    ++answers;
                    double seen = longest.load();
                    const double took = SecondsSince(asked);
                    // An atomic maximum. A failed exchange loads the current value into seen, so
                    // the loop ends once another thread has stored a larger one: with 0.4 s here
                    // and 0.6 s just stored, 0.6 stays. A spurious failure simply tries again.
                    while (took > seen && !longest.compare_exchange_weak(seen, took)) {
                    }
                    // Spaces the requests, so each client sends at most about 50 a second and the
                    // figure shows waiting on the controller, not load.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                modbus_close(ctx);
                modbus_free(ctx);
            });
        }
        // Waits for a text that never comes, in short steps, so ln-poll's output is read all the
        // while. Left unread, it could fill up and block ln-poll, and the delay would show as a
        // slow answer.
        const auto pump = [&](double seconds) {
            const auto from = std::chrono::steady_clock::now();
            while (SecondsSince(from) < seconds)
                poll.waitFor("never printed", 0.05);
        };
        pump(1);
        // A stopped process keeps its sockets open in the kernel, so ln-poll meets silence and not
        // a closed connection.
        sim.signal(SIGSTOP);
        pump(6);
        // The simulator must run again before the SIGTERM further down: a stopped process does not
        // act on that signal until it is continued, and waiting for it would hang.
        sim.signal(SIGCONT);
        pump(2);
        // Clients look at the flag only between requests, so the join waits for requests under way
        // and their times still enter the maximum.
        stop = true;
        for (std::thread &t : clients)
            t.join();
    }
    poll.signal(SIGTERM);
    poll.wait();
    sim.signal(SIGTERM);
    sim.wait();
    if (failed != 0 || answers == 0) {
        state.SkipWithError("a client could not connect, or a request got no answer");
        return;
    }
    state.counters["longest_answer_s"] = longest.load();
    state.counters["answers"] = static_cast<double>(answers.load());
}

} // namespace

// The work happens in other threads while this one waits in join. Without UseRealTime the rate
// would be divided by this thread's small CPU time and come out far too high.
BENCHMARK(Gateway_MirrorReads)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration is a whole scenario: the child processes are started before the loop and ended
// after it.
BENCHMARK(Gateway_PassTime)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Gateway_WriteWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Gateway_AnswersUnderPull)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The figure against its target, after the benchmark's own output.
class GatewayReporter : public benchmark::ConsoleReporter
{
public:
    // Negative means not run. A measured figure cannot be negative, and 0 is a real result for the
    // 0x0B window.
    double sixteen = -1;
    double ratio = -1;
    double windowMs = -1, exchangeMs = -1, answer0x0B = -1;
    double longestS = -1;
    // Prints the usual console output first, then picks out the figures for the summary. A
    // benchmark is recognised by the counters it sets, and runs marked with an error are passed
    // over.
    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            if (!run.error_occurred && run.counters.count("pass_ratio"))
                ratio = run.counters.at("pass_ratio").value;
            if (!run.error_occurred && run.counters.count("window_ms")) {
                windowMs = run.counters.at("window_ms").value;
                exchangeMs = run.counters.at("exchange_ms").value;
                answer0x0B = run.counters.at("answers_0x0B").value;
            }
            if (!run.error_occurred && run.counters.count("longest_answer_s"))
                longestS = run.counters.at("longest_answer_s").value;
            // With repetitions only the median aggregate is taken for the request rate; without
            // them there is no aggregate and the single run is used. The argument 16 keeps the
            // one-client run out.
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
    // Initialize has already removed the library's own flags, so whatever is left is a mistyped
    // option.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    GatewayReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    if (reporter.sixteen < 0)
        std::printf("gateway, 16 clients, requests per second from the mirror: NOT RUN\n");
    else
        std::printf("gateway, 16 clients, requests per second from the mirror: %.0f /s  target >= 10,000 /s  %s\n",
                    reporter.sixteen, reporter.sixteen >= 10000 ? "met" : "MISSED");
    if (reporter.ratio < 0)
        std::printf("ln-poll pass time, 16 clients reading / none: NOT RUN\n");
    else
        std::printf("ln-poll pass time, 16 clients reading / none: %.3f  target <= 1.020  %s\n", reporter.ratio,
                    reporter.ratio <= 1.02 ? "met" : "MISSED");
    // A window of 0 counts as met. The limit is the median exchange of the same run, so it moves
    // with the speed of the simulated line.
    if (reporter.windowMs < 0)
        std::printf("gateway, 0x0B window after a confirmed write: NOT RUN\n");
    else
        std::printf("gateway, 0x0B window after a confirmed write: %.1f ms (%.0f answers 0x0B)  target <= one "
                    "exchange (%.1f ms)  %s\n",
                    reporter.windowMs, reporter.answer0x0B, reporter.exchangeMs,
                    reporter.windowMs <= reporter.exchangeMs ? "met" : "MISSED");
    if (reporter.longestS < 0)
        std::printf("gateway, longest answer while the controller answers nothing for 6 s: NOT RUN\n");
    else
        std::printf("gateway, longest answer while the controller answers nothing for 6 s (-o 0.5 --retries 1): "
                    "%.2f s  target <= 3.00 s (--serve-timeout)  %s\n",
                    reporter.longestS, reporter.longestS <= 3.0 ? "met" : "MISSED");
    // A missed target is only printed; the exit status is 1 when neither the request rate nor the
    // pass ratio was obtained.
    return reporter.sixteen < 0 && reporter.ratio < 0 ? 1 : 0;
}
