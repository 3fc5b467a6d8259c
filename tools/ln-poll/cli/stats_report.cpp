/*
 * Turns the engine's counters and its per-block records into the texts and the JSON that a run
 * reports. The run's totals come from Counters, the figures of each block from blockRecords(),
 * whose map order is also the order of the lines. The table, the chart and the JSON share
 * BlockName() and Ms(), so a block has the same name and the same rounding in each. A block
 * without replies has no times to show: the table prints dashes, the JSON null, and the chart
 * leaves it out.
 */
#include "stats_report.h"

#include <algorithm>
#include <vector>

namespace lnpoll {

namespace {

// Microseconds in, milliseconds with one decimal out: 12345 gives "12.3". The buffer holds the
// longest int64_t value.
std::string Ms(int64_t us)
{
    char b[32];
    snprintf(b, sizeof b, "%.1f", static_cast<double>(us) / 1000.0);
    return b;
}

// With area "D", first 100, count 10 and station 1 this gives "D100..D109@1", the last address
// included; with count 1 it gives "D100@1".
std::string BlockName(const BlockKey &k)
{
    std::string name = k.area + std::to_string(k.first);
    if (k.count > 1)
        name += ".." + k.area + std::to_string(k.first + k.count - 1);
    return name + "@" + std::to_string(k.station);
}

std::string N(int64_t n)
{
    return std::to_string(n);
}

// "CRC 3, no reply 2": the failed exchanges by cause, the commonest first.
std::string CausesText(const Counters &c)
{
    std::string s;
    // Goes through the causes in the enum's own order and takes Other as the last: a cause
    // numbered after it would be left out here and in CausesJson(), and byCause needs a slot for
    // each value up to it.
    for (int i = 0; i <= static_cast<int>(Cause::Other); ++i) {
        if (c.byCause[i] > 0)
            s += std::string(s.empty() ? "" : ", ") + CauseName(static_cast<Cause>(i)) + " " + N(c.byCause[i]);
    }
    return s;
}

// The same walk as CausesText(), as a JSON object keyed by cause name; with no failures it is
// "{}", still a valid value for StatsJson().
std::string CausesJson(const Counters &c)
{
    std::string s;
    for (int i = 0; i <= static_cast<int>(Cause::Other); ++i) {
        if (c.byCause[i] > 0)
            s += std::string(s.empty() ? "" : ",") + "\"" + CauseName(static_cast<Cause>(i)) + "\":" + N(c.byCause[i]);
    }
    return "{" + s + "}";
}

} // namespace

std::string SummaryLine(const Counters &c)
{
    // A run that sent nothing has a loss of 0 rather than a division by zero; 3 errors in 200
    // frames give 1.5%.
    const double loss = c.sent ? 100.0 * static_cast<double>(c.errors) / static_cast<double>(c.sent) : 0.0;
    char text[512];
    snprintf(text, sizeof text,
             "%lld frames sent, %lld received, %lld errors (%lld retried, %lld given up), loss %.1f%%, "
             "%lld late and %lld foreign replies set aside, %lld stale bytes discarded before requests, "
             "%lld noise bytes discarded in replies, %lld outages",
             static_cast<long long>(c.sent), static_cast<long long>(c.received), static_cast<long long>(c.errors),
             static_cast<long long>(c.retries), static_cast<long long>(c.giveUps), loss,
             static_cast<long long>(c.late), static_cast<long long>(c.foreign), static_cast<long long>(c.stale),
             static_cast<long long>(c.dropped), static_cast<long long>(c.outages));
    std::string line = text;
    // The optional parts are appended to the string, not printed into text, so the buffer's size
    // does not limit them.
    if (c.errors > 0)
        line += "; failures: " + CausesText(c);
    if (c.unexpected > 0)
        line += "; " + N(c.unexpected) + " answers came twice (their blocks marked not valid)";
    return line;
}

void PrintBlockStats(FILE *to, const PollEngine &engine)
{
    fprintf(to, "ln-poll: %-22s %9s %8s %9s %10s %10s %10s %10s\n", "block", "requests", "retries", "give-ups",
            "min ms", "median ms", "95th ms", "max ms");
    for (const auto &b : engine.blockRecords()) {
        const BlockRecord &r = b.second;
        // Without a reply minUs and maxUs are still their initial 0, which would read as a
        // measured time. The strings Ms() returns live until the end of the fprintf call, so their
        // c_str() pointers hold that long.
        const bool timed = r.replies > 0;
        fprintf(to, "ln-poll: %-22s %9lld %8lld %9lld %10s %10s %10s %10s\n", BlockName(b.first).c_str(),
                static_cast<long long>(r.requests), static_cast<long long>(r.retries),
                static_cast<long long>(r.giveUps), timed ? Ms(r.minUs).c_str() : "-",
                timed ? Ms(r.medianUs()).c_str() : "-", timed ? Ms(r.p95Us()).c_str() : "-",
                timed ? Ms(r.maxUs).c_str() : "-");
    }
    fflush(to);
}

std::string ReplyTimeBars(const ReplyHistogram &h, int width)
{
    if (h.count() == 0 || width < 1)
        return "";
    static const char *const kLevels[] = { "\u2581", "\u2582", "\u2583", "\u2584",
                                           "\u2585", "\u2586", "\u2587", "\u2588" };
    const int first = ReplyHistogram::BucketOf(h.min());
    const int buckets = ReplyHistogram::BucketOf(h.max()) - first + 1;
    // Never more columns than buckets, so each column covers at least one bucket. With 20 buckets
    // and a width of 16, column 0 holds bucket 0 alone (0 to 20/16 = 1) and column 3 holds buckets
    // 3 and 4 (60/16 = 3 to 80/16 = 5), counted from first.
    const int columns = std::min(width, buckets);
    std::vector<uint64_t> counts(static_cast<size_t>(columns), 0);
    for (int c = 0; c < columns; ++c) {
        // Column c holds buckets [first + c * buckets / columns, first + (c + 1) * buckets / columns).
        for (int b = first + c * buckets / columns; b < first + (c + 1) * buckets / columns; ++b)
            counts[static_cast<size_t>(c)] += h.bucket(b);
    }
    // The divisor for every bar. With a tallest of 100, a count of 1 gives (8 + 99) / 100 - 1 = 0,
    // the lowest level, and a count of 100 gives 899 / 100 - 1 = 7, the highest, so the index
    // stays within kLevels.
    const uint64_t tallest = *std::max_element(counts.begin(), counts.end());
    std::string bars;
    for (uint64_t n : counts) {
        // Eighths of the tallest, rounded up: a single reply still shows.
        bars += n == 0 ? std::string(" ") : kLevels[(8 * n + tallest - 1) / tallest - 1];
    }
    return bars;
}

void PrintReplyTimeBars(FILE *to, const PollEngine &engine)
{
    const std::map<BlockKey, BlockRecord> blocks = engine.blockRecords();
    bool header = false;
    for (const auto &b : blocks) {
        const BlockRecord &r = b.second;
        if (r.replies == 0)
            continue;
        // The heading waits for the first block that has replies, so a run without any prints
        // neither heading nor lines.
        if (!header) {
            fprintf(to, "reply times, ms: least, spread, most\n");
            header = true;
        }
        const std::string bars = ReplyTimeBars(r.times, 16);
        // Pad by characters, not bytes: each bar is three bytes of UTF-8.
        const std::string pad(16 - bars.size() / 3, ' ');
        fprintf(to, "  %-22s %7s %s%s %-7s median %s, 95th %s\n", BlockName(b.first).c_str(), Ms(r.minUs).c_str(),
                bars.c_str(), pad.c_str(), Ms(r.maxUs).c_str(), Ms(r.medianUs()).c_str(), Ms(r.p95Us()).c_str());
    }
    fflush(to);
}

std::string StatsJson(const PollEngine &engine)
{
    const Counters c = engine.counters();
    // The key "discarded" carries c.dropped, the count SummaryLine() words as noise bytes
    // discarded in replies; "stale" is the separate count of bytes discarded before requests.
    std::string s = "{\"stats\":{\"sent\":" + N(c.sent) + ",\"received\":" + N(c.received) + ",\"errors\":"
        + N(c.errors) + ",\"retries\":" + N(c.retries) + ",\"giveUps\":" + N(c.giveUps) + ",\"late\":" + N(c.late)
        + ",\"foreign\":" + N(c.foreign) + ",\"stale\":" + N(c.stale) + ",\"discarded\":" + N(c.dropped)
        + ",\"outages\":" + N(c.outages) + ",\"unexpected\":" + N(c.unexpected) + ",\"causes\":" + CausesJson(c)
        + ",\"blocks\":[";
    bool first = true;
    for (const auto &b : engine.blockRecords()) {
        const BlockKey &k = b.first;
        const BlockRecord &r = b.second;
        // Decides between figures and null for the four times; the keys are there either way, so
        // each block's object has the same shape.
        const bool timed = r.replies > 0;
        s += std::string(first ? "" : ",") + "{\"block\":\"" + BlockName(k) + "\",\"station\":" + N(k.station)
           + ",\"area\":\"" + k.area + "\",\"address\":" + N(k.first) + ",\"count\":" + N(k.count)
           + ",\"requests\":" + N(r.requests) + ",\"retries\":" + N(r.retries) + ",\"giveUps\":" + N(r.giveUps)
           + ",\"min_ms\":" + (timed ? Ms(r.minUs) : "null") + ",\"median_ms\":" + (timed ? Ms(r.medianUs()) : "null")
           + ",\"p95_ms\":" + (timed ? Ms(r.p95Us()) : "null") + ",\"max_ms\":" + (timed ? Ms(r.maxUs) : "null") + "}";
        first = false;
    }
    return s + "]}}";
}

} // namespace lnpoll
