// Staleness as a figure: the worst age of a value ln-poll's engine shows or
// its Modbus TCP server serves as good, beside the maximum age, on a healthy
// line, under noise and across a pulled cable. The engine runs against the
// plant port on a virtual clock (tests/support/plant_port.h), so the figures
// are exact and the same on every machine: every exchange, and every 10 ms
// of the pause between passes, the table's and the server's view of every
// variable are looked at, and the age of each value called good is taken.
//
//     build/plain/benchmarks/ln_bench_staleness
#include "gateway_backend.h"
#include "plant_port.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using plant::kMsNs;
using plant::Now;

const int kIntervalMs = 100;

struct Figures
{
    int64_t boundMs = 0;         // the bound in force when the oldest value was called good
    int64_t steadyBoundMs = 0;   // the bound at the end of the run
    int64_t worstShownMs = -1;   // the oldest value the table would show as good
    int64_t worstServedMs = -1;  // the oldest value a client got
    int64_t looks = 0, good = 0, notValid = 0;
};

struct Scenario
{
    const char *name;
    double noise;
    int64_t pullAtMs, pullMs;  // pullMs 0: no pull
    int64_t runMs;
};

class Run
{
public:
    explicit Run(const Scenario &s)
    {
        lnpoll::EngineConfig c = plant::PlantConfig(&line_, LN_BENCH_DRIVER_PATH);
        c.timeoutS = 1.0;
        c.retries = 2;
        c.intervalMs = kIntervalMs;
        c.lateGuardMs = -1;
        engine_.reset(new lnpoll::PollEngine(c));
        std::string message;
        if (!engine_->loadDriver(&message)) {
            fprintf(stderr, "ln_bench_staleness: %s\n", message.c_str());
            exit(1);
        }
        for (const char *text : { "V0:16", "V100:16", "V200:16", "V300:6" }) {
            lnpoll::Variable v;
            if (!engine_->parse(text, false, &v, &message)) {
                fprintf(stderr, "ln_bench_staleness: %s\n", message.c_str());
                exit(1);
            }
            vars_.push_back(v);
        }
        engine_->setVariables(vars_);
        engine_->openLine(&message);
        backend_.reset(new lnpoll::GatewayBackend(*engine_, vars_, { 1 }));
        line_.noise = s.noise;
        engine_->onExchange = [this](const lnpoll::Exchange &) { look(); };
    }

    Figures run(const Scenario &s)
    {
        const int64_t start = Now();
        while (Now() - start < s.runMs * kMsNs) {
            const int64_t at = (Now() - start) / kMsNs;
            line_.pulled = s.pullMs > 0 && at >= s.pullAtMs && at < s.pullAtMs + s.pullMs;
            engine_->pass(-1);
            for (int64_t waited = 0; waited < kIntervalMs; waited += 10) {
                Now() += 10 * kMsNs;
                look();
            }
        }
        return f_;
    }

private:
    void look()
    {
        const int64_t bound = engine_->maxAgeMs();
        f_.steadyBoundMs = bound;
        for (size_t i = 0; i < vars_.size(); ++i) {
            const lnpoll::Variable &v = vars_[i];
            ++f_.looks;
            const lnpoll::Validity state = engine_->validity(v);
            if (state.valid) {
                ++f_.good;
                if (state.ageMs > f_.worstShownMs) {
                    f_.worstShownMs = state.ageMs;
                    f_.boundMs = bound;
                }
            }
            std::vector<uint16_t> values;
            if (backend_->lookup(v.station, lnpoll::FindArea(v.area)->id, v.address, v.count, &values)
                == lngateway::Lookup::Values)
                f_.worstServedMs = std::max(f_.worstServedMs, engine_->validity(v).ageMs);
            else
                ++f_.notValid;
        }
    }

    plant::Plant line_;
    std::unique_ptr<lnpoll::PollEngine> engine_;
    std::unique_ptr<lnpoll::GatewayBackend> backend_;
    std::vector<lnpoll::Variable> vars_;
    Figures f_;
};

}  // namespace

int main()
{
    const Scenario scenarios[] = {
        { "healthy", 0, 0, 0, 600000 },
        { "noise 0.01", 0.01, 0, 0, 600000 },
        { "pull 12 s", 0, 60000, 12000, 180000 },
    };
    printf("staleness on a virtual clock: 19200 8E1, -l %d -o 1 --retries 2, V0:16 V100:16 V200:16 V300:6\n",
           kIntervalMs);
    printf("%-12s %14s %12s %16s %17s %8s %10s\n", "line", "bound at worst", "bound at end", "worst shown ms",
           "worst served ms", "looks", "not valid");
    bool ok = true;
    for (const Scenario &s : scenarios) {
        Run run(s);
        const Figures f = run.run(s);
        printf("%-12s %14lld %12lld %16lld %17lld %8lld %10lld\n", s.name, static_cast<long long>(f.boundMs),
               static_cast<long long>(f.steadyBoundMs), static_cast<long long>(f.worstShownMs),
               static_cast<long long>(f.worstServedMs), static_cast<long long>(f.looks),
               static_cast<long long>(f.notValid));
        ok = ok && f.worstShownMs <= f.boundMs && f.worstServedMs <= f.worstShownMs;
    }
    return ok ? 0 : 1;
}
