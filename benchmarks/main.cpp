// Runs the benchmarks, then prints one table: each figure, its target, and
// whether this run meets it. Figures are medians over the repetitions.
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Figure
{
    double realNs = 0;
    double cpuNs = 0;
    std::map<std::string, double> counters;
    // Quartiles, least and most over the repetitions, for the figures that
    // ask for them.
    std::map<std::string, double> q1, q3, least, most;
};

// Keeps the median of every benchmark (or its only run without repetitions)
// while the console shows the usual output.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, Figure> figures;

    // Plain text: the output is read in logs as often as on a terminal.
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}

    // The messages of the repetitions that failed, by benchmark.
    std::map<std::string, std::vector<std::string>> failures;

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            if (run.error_occurred) {
                failures[run.benchmark_name()].push_back(run.error_message);
                continue;
            }
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            const bool median = aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const std::string &name = run.aggregate_name;
            const bool spread = aggregate && (name == "q1" || name == "q3" || name == "min" || name == "max");
            if (!median && !single && !spread)
                continue;
            // Keyed by function and arguments: "/iterations:400/real_time" and
            // the like say how a figure was taken, not which it is.
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty())
                key += "/" + run.run_name.args;
            Figure &f = figures[key];
            if (spread) {
                std::map<std::string, double> &into =
                    name == "q1" ? f.q1 : name == "q3" ? f.q3 : name == "min" ? f.least : f.most;
                for (const auto &c : run.counters)
                    into[c.first] = c.second.value;
                continue;
            }
            if (single) {
                // One repetition: it is its own least and most.
                for (const auto &c : run.counters)
                    f.least[c.first] = f.most[c.first] = c.second.value;
            }
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            f.realNs = run.GetAdjustedRealTime() * toNs;
            f.cpuNs = run.GetAdjustedCPUTime() * toNs;
            for (const auto &c : run.counters)
                f.counters[c.first] = c.second.value;
        }
    }
};

class Table
{
public:
    explicit Table(const std::map<std::string, Figure> &figures) : figures_(figures) {}

    const Figure *Find(const std::string &name) const
    {
        auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }

    void Section(const std::string &title) { rows_.push_back(Row{ "", title, "", "", "" }); }

    // A figure without a target of its own.
    void Plain(const std::string &label, const std::string &value) { rows_.push_back(Row{ "  ", label, value, "", "" }); }

    void Target(const std::string &label, const std::string &value, const std::string &target, bool met)
    {
        rows_.push_back(Row{ "  ", label, value, target, met ? "met" : "MISSED" });
        ++targets_;
        if (!met)
            ++missed_;
    }

    void Missing(const std::string &label, const std::string &why)
    {
        rows_.push_back(Row{ "  ", label, "-", why, "NOT RUN" });
        ++targets_;
        ++missed_;
    }

    void Print() const
    {
        std::printf("\n%-58s %16s  %-22s %s\n", "Figure (median)", "Value", "Target", "");
        std::printf("%s\n", std::string(104, '-').c_str());
        for (const Row &r : rows_) {
            if (r.indent.empty()) {
                std::printf("%s\n", r.label.c_str());
                continue;
            }
            std::printf("%s%-56s %16s  %-22s %s\n", r.indent.c_str(), r.label.c_str(), r.value.c_str(),
                        r.target.c_str(), r.verdict.c_str());
        }
        std::printf("%s\n", std::string(104, '-').c_str());
        std::printf("%d of %d targets met\n", targets_ - missed_, targets_);
    }

private:
    struct Row { std::string indent, label, value, target, verdict; };
    const std::map<std::string, Figure> &figures_;
    std::vector<Row> rows_;
    int targets_ = 0;
    int missed_ = 0;
};

std::string Format(const char *format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string Count(int n)
{
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

void ExchangeRows(Table &t)
{
    t.Section("Driver CPU per exchange: ComCommunication + DataCom with a good reply");
    const struct { const char *name, *label; } rows[] = {
        { "Exchange_WordRead", "word read, V 10 registers (0x03)" },
        { "Exchange_BitRead", "bit read, M 16 coils (0x01)" },
        { "Exchange_WriteRegister", "write, V 1 register (0x06)" },
        { "Exchange_WriteCoil", "write, Y 1 coil (0x05)" },
    };
    for (const auto &row : rows) {
        const Figure *f = t.Find(row.name);
        if (!f) {
            t.Missing(row.label, "<= 1 us CPU");
            continue;
        }
        t.Target(row.label, Format("%.3f us", f->cpuNs / 1e3), "<= 1 us CPU", f->cpuNs <= 1000.0);
    }
}

void RebuildRows(Table &t, const char *family, const char *growth, const char *title)
{
    t.Section(title);
    const int sizes[] = { 1000, 10000, 100000 };
    for (int n : sizes) {
        const Figure *f = t.Find(std::string(family) + "/" + std::to_string(n));
        t.Plain(Count(n) + " variables", f ? Format("%.3f ms", f->cpuNs / 1e6) : "-");
    }
    // The growth is the paired figure: both sizes timed in turn in every
    // repetition (see RunRebuildGrowth), the least and most beside it.
    const Figure *f = t.Find(growth);
    if (!f || !f->counters.count("growth")) {
        t.Missing("100,000 / 10,000, paired", "<= 11 x");
        return;
    }
    const double ratio = f->counters.at("growth");
    t.Target("100,000 / 10,000, paired", Format("%.2f x", ratio), "<= 11 x", ratio <= 11.0);
    if (f->least.count("growth") && f->most.count("growth"))
        t.Plain("  least .. most over the repetitions",
                Format("%.2f", f->least.at("growth")) + " .. " + Format("%.2f", f->most.at("growth")));
    if (f->counters.count("work_growth"))
        t.Plain("  work (pieces and blocks), 100,000 / 10,000", Format("%.2f x", f->counters.at("work_growth")));
}

void MirrorRows(Table &t)
{
    t.Section("Mirror access, single station (CPU per call)");
    const struct { const char *name, *label; } single[] = {
        { "Mirror_GetSingle", "GetRegisterData, V 10 registers" },
        { "Mirror_SetSingle", "SetRegisterData, V 10 registers" },
        { "Mirror_GetSingleBits", "GetRegisterData, M 16 bits" },
        { "Mirror_SetSingleBits", "SetRegisterData, M 16 bits" },
    };
    for (const auto &row : single) {
        const Figure *f = t.Find(row.name);
        t.Plain(row.label, f ? Format("%.1f ns", f->cpuNs) : "-");
    }
    const struct { const char *family, *label; } multi[] = {
        { "Mirror_GetMulti", "GetRegisterData" },
        { "Mirror_SetMulti", "SetRegisterData" },
    };
    t.Section("Mirror access, multi-station, V 10 registers (CPU per call)");
    for (const auto &m : multi) {
        const int sizes[] = { 100, 10000, 100000 };
        for (int n : sizes) {
            const Figure *f = t.Find(std::string(m.family) + "/" + std::to_string(n));
            t.Plain(std::string(m.label) + ", cache of " + Count(n) + " records", f ? Format("%.1f ns", f->cpuNs) : "-");
        }
        const Figure *small = t.Find(std::string(m.family) + "/100");
        const Figure *large = t.Find(std::string(m.family) + "/100000");
        const std::string label = std::string(m.label) + ", 100,000 / 100 records";
        if (!small || !large) {
            t.Missing(label, "<= 2 x");
            continue;
        }
        const double ratio = large->cpuNs / small->cpuNs;
        t.Target(label, Format("%.2f x", ratio), "<= 2 x", ratio <= 2.0);
    }
}

// The line comparison: the same blocks read over one pseudo-terminal pair
// from the same slave, at the same inter-frame delay, both masters in every
// repetition. The ratios are the medians of the per-repetition ratios, with
// their quartiles beside them: both masters are paced by the same delay and
// slave, so a rate ratio near 1 is a tie unless the quartiles say otherwise.
void LineRows(Table &t)
{
    t.Section("Line: ln-poll's engine through the driver vs a libmodbus master, same pty, same slave");
#if defined(LN_BENCH_LINE)
    const char *absent = "not run (filtered out?)";
#else
    const char *absent = "not built: no ln_poll_engine";
#endif
    const Figure *f = t.Find("Line_Pair");
    if (!f || !f->counters.count("rate_ratio")) {
        t.Missing("engine / libmodbus, exchanges per second", absent);
        t.Missing("engine / libmodbus, CPU per exchange", absent);
        return;
    }
    auto spread = [&](const std::string &name, const char *format) {
        if (!f->q1.count(name) || !f->q3.count(name))
            return std::string("-");
        return Format(format, f->q1.at(name)) + " .. " + Format(format, f->q3.at(name));
    };
    t.Plain("engine: exchanges per second", Format("%.0f /s", f->counters.at("engine_exchanges_per_s")));
    t.Plain("libmodbus: exchanges per second", Format("%.0f /s", f->counters.at("libmodbus_exchanges_per_s")));
    t.Plain("engine: master CPU per exchange", Format("%.2f us", f->counters.at("engine_cpu_us")));
    t.Plain("libmodbus: master CPU per exchange", Format("%.2f us", f->counters.at("libmodbus_cpu_us")));
    const double rate = f->counters.at("rate_ratio");
    const double cpu = f->counters.at("cpu_ratio");
    t.Target("engine / libmodbus, exchanges per second", Format("%.3f x", rate), ">= 1 x", rate >= 1.0);
    t.Plain("  quartiles over the repetitions", spread("rate_ratio", "%.3f"));
    t.Target("engine / libmodbus, CPU per exchange", Format("%.3f x", cpu), "<= 1 x", cpu <= 1.0);
    t.Plain("  quartiles over the repetitions", spread("cpu_ratio", "%.3f"));
}

// Line efficiency on ln-line: the wire time of a fixed read list's passes
// over the physical limit, and the smallest silence before a request, for
// the engine and, beside it, a libmodbus master on the same line.
void EfficiencyRows(Table &t)
{
    t.Section("Line efficiency on ln-line, 8E1: V0:10, M0:16, AQ0:4, V200:125 (block 125), wire time / limit");
#if defined(LN_BENCH_EFFICIENCY)
    const char *absent = "not run (filtered out?)";
#else
    const char *absent = "not built: no ln_line";
#endif
    const double kRatioTarget = 1.05, kSilenceTarget = 3.5;
    for (int baud : { 9600, 19200, 115200 }) {
        const std::string rate = std::to_string(baud) + " baud: ";
        const Figure *f = t.Find("Line_Efficiency/" + std::to_string(baud));
        if (!f || !f->counters.count("engine_ratio")) {
            t.Missing(rate + "engine pass / limit", absent);
            t.Missing(rate + "engine smallest silence before a request", absent);
            continue;
        }
        const double ratio = f->counters.at("engine_ratio");
        // The target holds for every repetition: the least silence of all.
        const double silence = f->least.count("engine_min_silence_chars") ? f->least.at("engine_min_silence_chars")
                                                                          : f->counters.at("engine_min_silence_chars");
        const double glued = f->most.count("engine_glued") ? f->most.at("engine_glued") : f->counters.at("engine_glued");
        t.Plain(rate + "limit per pass (controller turnaround)", Format("%.2f ms", f->counters.at("limit_pass_ms"))
                                                                     + Format(" (%.0f us)", f->counters.at("turnaround_us")));
        t.Plain(rate + "engine pass on the wire", Format("%.2f ms", f->counters.at("engine_pass_ms")));
        t.Target(rate + "engine pass / limit", Format("%.3f x", ratio), "<= 1.05 x", ratio <= kRatioTarget);
        t.Target(rate + "engine smallest silence before a request", Format("%.2f ch", silence), ">= 3.5 ch",
                 silence >= kSilenceTarget && glued == 0);
        const double masterSilence = f->least.count("libmodbus_min_silence_chars")
                                         ? f->least.at("libmodbus_min_silence_chars")
                                         : f->counters.at("libmodbus_min_silence_chars");
        auto worst = [&](const char *name) {
            return f->most.count(name) ? f->most.at(name) : f->counters.count(name) ? f->counters.at(name) : 0.0;
        };
        t.Plain(rate + "engine retries, collisions (worst repetition)",
                Format("%.0f", worst("engine_retries")) + Format(", %.0f", worst("engine_collisions")));
        t.Plain(rate + "libmodbus pass / limit", Format("%.3f x", f->counters.at("libmodbus_ratio")));
        t.Plain(rate + "libmodbus smallest silence before a request", Format("%.2f ch", masterSilence));
        t.Plain(rate + "libmodbus collisions (worst repetition)", Format("%.0f", worst("libmodbus_collisions")));
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    Table table(reporter.figures);
    ExchangeRows(table);
    RebuildRows(table, "Rebuild_PerArea", "Rebuild_GrowthPerArea",
                "ReCreatReadVarList, per-area grouping (CPU per rebuild)");
    RebuildRows(table, "Rebuild_PerStation", "Rebuild_GrowthPerStation",
                "ReCreatReadVarList, per-station grouping, 32 stations (CPU per rebuild)");
    MirrorRows(table);
    LineRows(table);
    EfficiencyRows(table);
    table.Print();
    // A repetition that failed is a fault a host could meet on such a
    // machine: said, and the run fails.
    for (const auto &f : reporter.failures) {
        for (const std::string &message : f.second)
            std::printf("FAILED: %s: %s\n", f.first.c_str(), message.c_str());
    }
    for (const std::string &failure : BenchFailures())
        std::printf("FAILED: %s\n", failure.c_str());
    return reporter.failures.empty() && BenchFailures().empty() ? 0 : 1;
}
