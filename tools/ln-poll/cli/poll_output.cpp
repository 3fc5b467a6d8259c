#include "poll_output.h"

#include "modbus_rtu.h"
#include "output_sink.h"
#include "stats_report.h"
#include "typed_view.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace lnpoll {

namespace {

// The wall-clock time in UTC, to the millisecond, as ISO 8601
// ("2026-12-24T22:59:09.123Z"), so that a log lines up with the plant's events.
std::string JsonTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
    return "\"" + std::string(text) + "\"";
}

std::string JsonValues(const Variable &v, const std::vector<int> &raw)
{
    std::string s = "[";
    for (const std::string &value : ViewValues(v, raw, true))
        s += (s.size() > 1 ? "," : "") + value;
    return s + "]";
}

std::string VariableKey(const Variable &v, bool multi)
{
    // As the variable is written: V10:hex, not V10:1:hex.
    std::string key = v.area + std::to_string(v.address);
    if (v.count > 1)
        key += ":" + std::to_string(v.count);
    if (v.view != View::Plain)
        key += ":" + ViewName(v.view);
    if (multi)
        key += "@" + std::to_string(v.station);
    return key;
}

bool gReportsToStderr = false;

// Where writes, one-shot reads and the clients' lines are reported.
FILE *Reports()
{
    return gReportsToStderr ? stderr : stdout;
}

// Beside a value that is not valid: the last value is shown, but not as if
// it were real; past the age bound, with its age.
const char kNotValid[] = "  --";

std::string NotValidMark(const Validity &state)
{
    if (state.valid)
        return "";
    if (!state.tooOld)
        return kNotValid;
    char text[40];
    snprintf(text, sizeof text, "%s %.1f s", kNotValid, static_cast<double>(state.ageMs) / 1000);
    return text;
}

// The link in the pass line: one word, or on a line of several stations each
// station's ("@17 up, @18 DOWN (silent)").
std::string LinkText(const PollEngine &engine)
{
    const std::map<int, StationLink> links = engine.stationLinks();
    if (!engine.config().multi || links.size() < 2 || engine.deviceGone())
        return engine.linkUp() ? "up" : "DOWN";
    std::string text;
    for (const auto &l : links)
        text += (text.empty() ? "@" : ", @") + std::to_string(l.first) + " "
              + (l.second.up       ? "up"
                 : l.second.silent ? "DOWN (silent)"
                                   : "DOWN");
    return text;
}
// In place of the values of a variable never read: there is none to show.
const char kNeverRead[] = "(no value: never read)";

// The column labels over a run of rows of one kind, aligned with its rows.
std::string RowHeader(const Variable &v)
{
    char text[80];
    if (v.bit)
        snprintf(text, sizeof text, "  %-16s %s", "", "bits");
    else if (v.view == View::Plain)
        snprintf(text, sizeof text, "  %-16s %6s  %6s  %6s", "", "dec", "hex", "signed");
    else
        snprintf(text, sizeof text, "  %-16s %14s  %s", "", "value", "view");
    return text;
}

// Why a pass shown is not a whole one.
std::string PassNote(const PollEngine &engine, const PassResult &r)
{
    if (r.complete)
        return "";
    if (engine.deviceGone())
        return "  (pass cut short: the device is gone)";
    if (!engine.echoKnown())
        return "  (pass cut short: whether the line echoes is not known yet)";
    return "  (pass in progress)";
}

// "1 error", "3 errors".
std::string Count(int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::vector<std::string> StationLines(const std::map<int, StationLink> &stations)
{
    std::vector<std::string> lines;
    for (const auto &s : stations) {
        const StationLink &l = s.second;
        if (l.giveUps == 0 && l.outages == 0)
            continue;
        std::string line = "station " + std::to_string(s.first) + ": " + Count(l.giveUps, "request", "requests")
                         + " given up; its link went down " + Count(l.outages, "time", "times");
        if (l.skipped > 0)
            line += "; " + Count(l.skipped, "block", "blocks") + " skipped while it was silent";
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ShortSummary(const Counters &c, bool pointAtStats, const std::map<int, StationLink> &stations)
{
    std::vector<std::string> lines;
    std::string first = Count(c.sent, "frame", "frames") + " sent, " + Count(c.errors, "error", "errors");
    if (c.errors > 0) {
        char loss[32];
        snprintf(loss, sizeof loss, " (%.1f%%)",
                 c.sent ? 100.0 * static_cast<double>(c.errors) / static_cast<double>(c.sent) : 0.0);
        first += loss;
        std::string causes;
        for (int i = 0; i <= static_cast<int>(Cause::Other); ++i) {
            if (c.byCause[i] > 0)
                causes += (causes.empty() ? ": " : ", ") + std::string(CauseName(static_cast<Cause>(i))) + " "
                        + std::to_string(c.byCause[i]);
        }
        first += causes;
    }
    lines.push_back(first);
    if (stations.size() < 2) {
        if (c.giveUps > 0 || c.outages > 0)
            lines.push_back(Count(c.giveUps, "request", "requests") + " given up; the link went down "
                            + Count(c.outages, "time", "times"));
    } else {
        const std::vector<std::string> each = StationLines(stations);
        lines.insert(lines.end(), each.begin(), each.end());
    }
    // Replies past -o and the late guard: a longer -o takes them in time.
    if (c.late > 0)
        lines.push_back(Count(c.late, "late reply", "late replies") + " set aside (a longer -o may take them)");
    if (c.unexpected > 0)
        lines.push_back(Count(c.unexpected, "answer", "answers") + " came twice (their blocks marked not valid)");
    const bool more = c.retries > 0 || c.foreign > 0 || c.stale > 0 || c.dropped > 0;
    if (pointAtStats && more)
        lines.push_back("--stats gives every counter and each block's figures");
    return lines;
}

void PrintTrace(FILE *to, const Exchange &e)
{
    // Each frame's time in ms from the first frame traced: the request when
    // it had left the line, the reply when it was in. The exchange is traced
    // as it ends, so the request's time is the reply time before that.
    static int64_t zeroNs = -1;
    const int64_t nowNs = lnserial::MonotonicNs();
    const int64_t sentNs = e.replyUs >= 0 ? nowNs - e.replyUs * 1000 : nowNs;
    if (zeroNs < 0)
        zeroNs = sentNs;
    const double nowMs = static_cast<double>(nowNs - zeroNs) / 1e6;
    const double sentMs = std::max(0.0, static_cast<double>(sentNs - zeroNs) / 1e6);
    fprintf(to, "%10.3f > %-40s  %s\n", sentMs, Hex(e.sent).c_str(), DescribeRequest(e).c_str());
    if (e.replyLength == 0)
        fprintf(to, "%10.3f < %-40s  %s\n", nowMs, "(none awaited)", DescribeOutcome(e).c_str());
    else
        fprintf(to, "%10.3f < %-40s  %s\n", nowMs, e.received.isEmpty() ? "(nothing)" : Hex(e.received).c_str(),
                DescribeOutcome(e).c_str());
    fflush(to);
}

void PrintTable(PollEngine &engine, const std::vector<Variable> &vars, long pass, const PassResult &r, bool redraw)
{
    const bool multi = engine.config().multi;
    if (redraw)
        printf("\033[H\033[J");
    // Blocks of a silent station, left off the line, are said apart from give-ups.
    const std::string skipped = r.skipped > 0 ? "  " + std::to_string(r.skipped) + " skipped" : "";
    printf("pass %ld  %.1f ms  %d frames  %d retries  %d give-ups%s  link %s%s\n", pass, r.ms, r.frames, r.retries,
           r.giveUps, skipped.c_str(), LinkText(engine).c_str(), PassNote(engine, r).c_str());
    std::string header;
    for (const Variable &v : vars) {
        const std::vector<int> values = engine.values(v);
        const Validity state = engine.validity(v);
        const std::string markText = NotValidMark(state);
        const char *mark = markText.c_str();
        if (RowHeader(v) != header) {
            header = RowHeader(v);
            printf("%s\n", header.c_str());
        }
        if (state.ageMs < 0) {
            std::string name = ElementName(v, 0, multi);
            if (v.count > 1)
                name = v.area + std::to_string(v.address) + ".." + ElementName(v, v.count - 1, multi);
            printf("  %-16s %s\n", name.c_str(), kNeverRead);
        } else if (v.bit) {
            for (int i = 0; i < v.count; i += 16) {
                const int n = std::min(16, v.count - i);
                std::string name = ElementName(v, i, multi);
                if (n > 1)
                    name = v.area + std::to_string(v.address + i) + ".." + ElementName(v, i + n - 1, multi);
                std::string bits;
                for (int k = 0; k < n; ++k)
                    bits += (k ? (k % 8 ? " " : "  ") : "") + std::to_string(values[static_cast<size_t>(i + k)]);
                printf("  %-16s %s%s\n", name.c_str(), bits.c_str(), mark);
            }
        } else if (v.view != View::Plain) {
            const std::vector<std::string> typed = ViewValues(v, values, false);
            const int width = ViewWidth(v.view);
            for (size_t i = 0; i < typed.size(); ++i)
                printf("  %-16s %14s  %s%s\n", ElementName(v, static_cast<int>(i) * width, multi).c_str(),
                       typed[i].c_str(), ViewName(v.view).c_str(), mark);
        } else {
            for (int i = 0; i < v.count; ++i) {
                const int value = values[static_cast<size_t>(i)];
                printf("  %-16s %6d  0x%04X  %6d%s\n", ElementName(v, i, multi).c_str(), value, value,
                       static_cast<int>(static_cast<int16_t>(value)), mark);
            }
        }
    }
    fflush(stdout);
}

void PrintJson(PollEngine &engine, const std::vector<Variable> &vars, long pass, const PassResult &r)
{
    const bool multi = engine.config().multi;
    const Counters c = engine.counters();
    // "scan" is the older name of the same number, kept for the scripts that read it.
    std::string s = "{\"pass\":" + std::to_string(pass) + ",\"scan\":" + std::to_string(pass) + ",\"time\":"
        + JsonTime();
    char ms[32];
    snprintf(ms, sizeof ms, "%.2f", r.ms);
    s += ",\"ms\":" + std::string(ms) + ",\"ok\":" + (r.ok ? "true" : "false")
       + ",\"link\":" + (engine.linkUp() ? "\"up\"" : "\"down\"") + ",\"frames\":" + std::to_string(r.frames)
       + ",\"retries\":" + std::to_string(r.retries) + ",\"giveUps\":" + std::to_string(r.giveUps)
       + ",\"stale\":" + std::to_string(c.stale) + ",\"discarded\":" + std::to_string(c.dropped)
       + ",\"maxAgeMs\":" + std::to_string(engine.maxAgeMs());
    if (multi) {
        std::string links;
        for (const auto &l : engine.stationLinks())
            links += (links.empty() ? "\"" : ",\"") + std::to_string(l.first)
                   + "\":" + (l.second.up && !engine.deviceGone() ? "\"up\"" : "\"down\"");
        s += ",\"links\":{" + links + "},\"skipped\":" + std::to_string(r.skipped);
    }
    std::string values, valid, age;
    for (size_t i = 0; i < vars.size(); ++i) {
        const std::string key = (i ? "," : "") + JsonString(VariableKey(vars[i], multi)) + ":";
        const Validity state = engine.validity(vars[i]);
        values += key + (state.ageMs < 0 ? std::string("null") : JsonValues(vars[i], engine.values(vars[i])));
        valid += key + (state.valid ? "true" : "false");
        age += key + (state.ageMs < 0 ? std::string("null") : std::to_string(state.ageMs));
    }
    printf("%s,\"values\":{%s},\"valid\":{%s},\"age_ms\":{%s}}\n", s.c_str(), values.c_str(), valid.c_str(),
           age.c_str());
    fflush(stdout);
}

void PrintCsv(PollEngine &engine, const std::vector<Variable> &vars, long pass, bool header)
{
    const bool multi = engine.config().multi;
    std::string line = "time,pass";
    if (!header) {
        const std::string quoted = JsonTime();
        line = quoted.substr(1, quoted.size() - 2) + "," + std::to_string(pass);
    }
    for (const Variable &v : vars) {
        const std::vector<int> raw = engine.values(v);
        const bool read = engine.validity(v).ageMs >= 0;
        if (v.view != View::Plain) {
            const std::vector<std::string> typed = ViewValues(v, raw, false);
            for (size_t i = 0; i < typed.size(); ++i) {
                const int offset = static_cast<int>(i) * ViewWidth(v.view);
                line += ",";
                line += header ? ElementName(v, offset, multi) + ":" + ViewName(v.view) : read ? typed[i] : "";
            }
        } else {
            for (int i = 0; i < v.count; ++i) {
                line += ",";
                line += header ? ElementName(v, i, multi) : read ? std::to_string(raw[static_cast<size_t>(i)]) : "";
            }
        }
    }
    for (const Variable &v : vars)
        line += "," + (header ? VariableKey(v, multi) + " valid" : engine.validity(v).valid ? "1" : "0");
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void ReportsToStandardError(bool yes)
{
    gReportsToStderr = yes;
}

// Reports the writes and one-shot reads whose callbacks came; false if one was given up.
bool ReportCompletions(PollEngine &engine, const std::vector<QueuedRequest> &writes, const std::vector<QueuedRequest> &onces,
                       bool json)
{
    return ReportCompletions(engine, engine.takeCompletions(), writes, onces, json);
}

bool ReportCompletions(PollEngine &engine, const std::vector<Completion> &completions,
                       const std::vector<QueuedRequest> &writes, const std::vector<QueuedRequest> &onces, bool json)
{
    bool ok = true;
    const bool multi = engine.config().multi;
    for (const Completion &c : completions) {
        const bool isOnce = c.requestType == kOnceRequestType;
        const std::vector<QueuedRequest> &list = isOnce ? onces : writes;
        for (const QueuedRequest &r : list) {
            if (r.id != c.requestId)
                continue;
            const bool done = c.status == LN_STATUS_COMPLETED;
            ok = ok && done;
            if (json) {
                std::string s = std::string("{\"") + (isOnce ? "once" : "write") + "\":" + JsonString(r.var.text)
                    + ",\"status\":" + std::to_string(c.status) + ",\"time\":" + JsonTime();
                if (isOnce && done)
                    s += ",\"values\":" + JsonValues(r.var, engine.values(r.var));
                fprintf(Reports(), "%s}\n", s.c_str());
            } else if (isOnce) {
                std::string vals;
                if (done) {
                    for (const std::string &v : ViewValues(r.var, engine.values(r.var), false))
                        vals += " " + v;
                }
                fprintf(Reports(), "once %s: %s%s\n", VariableKey(r.var, multi).c_str(),
                        done ? "read," : "given up (status 2: no good reply)", vals.c_str());
            } else if (r.var.station == lnmodbus::kBroadcastStation && done) {
                // Nothing answers a broadcast: sent is all that can be said.
                fprintf(Reports(), "write %s: sent (broadcast, no acknowledgement)\n", r.var.text.c_str());
            } else {
                fprintf(Reports(), "write %s: %s\n", r.var.text.c_str(),
                        done ? "done (status 1: carried out)" : "given up (status 2: not confirmed by the controller)");
            }
        }
    }
    fflush(Reports());
    return ok;
}

namespace {

void PrintDropped()
{
    const std::string dropped = DroppedLinesSummary();
    if (!dropped.empty())
        fprintf(stderr, "ln-poll: %s\n", dropped.c_str());
}

}  // namespace

void PrintSummary(PollEngine &engine, const Options &o)
{
    const std::map<int, StationLink> stations =
        engine.config().multi ? engine.stationLinks() : std::map<int, StationLink>();
    if (o.stats && o.json) {
        printf("%s\n", StatsJson(engine).c_str());
        fflush(stdout);
    } else if (o.stats) {
        PrintBlockStats(stderr, engine);
        fprintf(stderr, "ln-poll: %s\n", SummaryLine(engine.counters()).c_str());
        if (stations.size() > 1) {
            for (const std::string &line : StationLines(stations))
                fprintf(stderr, "ln-poll: %s\n", line.c_str());
        }
        PrintDropped();
        return;
    }
    for (const std::string &line : ShortSummary(engine.counters(), !o.stats, stations))
        fprintf(stderr, "ln-poll: %s\n", line.c_str());
    PrintDropped();
}

namespace {

std::string ClientFigures(const lngateway::ClientStats &c, bool json)
{
    char text[256];
    if (json)
        snprintf(text, sizeof text,
                 "\"requests\":%lld,\"fromMirror\":%lld,\"once\":%lld,\"writes\":%lld,\"exceptions\":%lld,"
                 "\"notValid\":%lld,\"busy\":%lld,\"bytesIn\":%lld,\"bytesOut\":%lld",
                 static_cast<long long>(c.requests), static_cast<long long>(c.fromMirror),
                 static_cast<long long>(c.once), static_cast<long long>(c.writes),
                 static_cast<long long>(c.exceptions), static_cast<long long>(c.notValid),
                 static_cast<long long>(c.busy), static_cast<long long>(c.bytesIn),
                 static_cast<long long>(c.bytesOut));
    else
        snprintf(text, sizeof text,
                 "requests %lld  from the mirror %lld  once %lld  writes %lld  exceptions %lld (0x0B %lld, 0x06 %lld)",
                 static_cast<long long>(c.requests), static_cast<long long>(c.fromMirror),
                 static_cast<long long>(c.once), static_cast<long long>(c.writes),
                 static_cast<long long>(c.exceptions), static_cast<long long>(c.notValid),
                 static_cast<long long>(c.busy));
    return text;
}

// Every client's figures so far, those gone included.
lngateway::ClientStats AllClients(const lngateway::ServerStats &s)
{
    lngateway::ClientStats sum = s.departed;
    for (const lngateway::ClientStats &c : s.clients) {
        sum.requests += c.requests;
        sum.fromMirror += c.fromMirror;
        sum.once += c.once;
        sum.writes += c.writes;
        sum.exceptions += c.exceptions;
        sum.notValid += c.notValid;
        sum.busy += c.busy;
        sum.bytesIn += c.bytesIn;
        sum.bytesOut += c.bytesOut;
    }
    return sum;
}

} // namespace

void PrintClientWrites(const std::vector<ClientWrite> &writes, bool json)
{
    for (const ClientWrite &w : writes) {
        if (json)
            fprintf(Reports(), "{\"clientWrite\":%s,\"status\":%d,\"time\":%s}\n", JsonString(w.text).c_str(),
                    w.done ? 1 : 2, JsonTime().c_str());
        else
            fprintf(Reports(), "client write %s: %s\n", w.text.c_str(),
                    w.done ? "done (status 1: carried out)" : "given up (status 2: not confirmed by the controller)");
    }
    fflush(Reports());
}

void PrintPageWrite(const std::string &text, bool done, bool json)
{
    if (json)
        fprintf(Reports(), "{\"pageWrite\":%s,\"status\":%d,\"time\":%s}\n", JsonString(text).c_str(),
                done ? LN_STATUS_COMPLETED : LN_STATUS_GIVEN_UP, JsonTime().c_str());
    else
        fprintf(Reports(), "page write %s: %s\n", text.c_str(),
                done ? "done (status 1: carried out)" : "given up (status 2: not confirmed by the controller)");
    fflush(Reports());
}

void PrintClientsLine(const lngateway::ServerStats &s, bool json)
{
    const std::string figures = ClientFigures(AllClients(s), json);
    if (json)
        fprintf(Reports(), "{\"clients\":{\"connected\":%zu,%s,\"waiting\":%d}}\n", s.clients.size(), figures.c_str(),
                s.waiting);
    else
        fprintf(Reports(), "clients %zu  %s  waiting %d\n", s.clients.size(), figures.c_str(), s.waiting);
    fflush(Reports());
}

void PrintClientStats(const lngateway::ServerStats &s, bool json)
{
    if (json) {
        std::string out = "{\"gateway\":{\"accepted\":" + std::to_string(s.accepted) + ",\"refused\":"
            + std::to_string(s.refused) + ",\"idleClosed\":" + std::to_string(s.idleClosed) + ",\"malformed\":"
            + std::to_string(s.malformed) + ",\"departed\":{" + ClientFigures(s.departed, true) + "},\"clients\":[";
        for (size_t i = 0; i < s.clients.size(); ++i)
            out += std::string(i ? "," : "") + "{\"id\":" + std::to_string(s.clients[i].id) + ",\"peer\":"
                + JsonString(s.clients[i].peer) + "," + ClientFigures(s.clients[i], true) + "}";
        printf("%s]}}\n", out.c_str());
        fflush(stdout);
        return;
    }
    fprintf(stderr,
            "ln-poll: gateway: %lld clients accepted, %lld closed to make room (over the bound), %lld closed idle, "
            "%lld closed for a broken frame\n",
            static_cast<long long>(s.accepted), static_cast<long long>(s.refused), static_cast<long long>(s.idleClosed),
            static_cast<long long>(s.malformed));
    for (const lngateway::ClientStats &c : s.clients)
        fprintf(stderr, "ln-poll: client %d %-21s %s\n", c.id, c.peer.c_str(), ClientFigures(c, false).c_str());
    if (s.accepted > static_cast<int64_t>(s.clients.size()))
        fprintf(stderr, "ln-poll: clients gone %-18s %s\n", "", ClientFigures(s.departed, false).c_str());
}

} // namespace lnpoll
