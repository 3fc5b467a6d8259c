#include "poll_loop.h"

#include "modbus_rtu.h"
#include "stats_report.h"
#include "stop_signals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <unistd.h>

namespace lnpoll {

namespace {

// The table drawn again in place, on a terminal that shows nothing else.
bool Redraw(const Options &o)
{
    return !o.trace && !o.json && !o.csv && isatty(STDOUT_FILENO) && !o.once;
}

// The completions ln-poll reports (the engine hands the server's to its
// backend); and the writes the server's clients asked for, as they finish.
bool Report(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway)
{
    std::vector<Completion> done = engine.takeCompletions();
    if (gateway != nullptr)
        PrintClientWrites(gateway->backend.takeFinishedWrites(), o.json);
    return ReportCompletions(engine, done, items.writeRequests, items.onceRequests, o.json);
}

// The pause between passes; with a server or a page that writes, what they
// queue meanwhile goes on the line at once rather than after the pause.
void Pause(PollEngine &engine, bool othersQueue, long ms)
{
    if (!othersQueue) {
        SleepUnlessStopped(ms);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (engine.pending() > 0) {
            if (!engine.step())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Short waits, so that a stop signal is seen soon.
        engine.waitForRequest(std::min<int64_t>(left.count(), 10));
    }
}

} // namespace

bool StartGateway(PollEngine &engine, const Options &o, const PollItems &items,
                  std::unique_ptr<GatewayService> *gateway, std::string *message)
{
    const std::set<int> &stations = items.stations;
    lngateway::ServerConfig config = o.serveLimits;
    config.address = o.serveAddress;
    config.port = o.servePort;
    gateway->reset(new GatewayService(engine, items.reads, stations, config));
    (*gateway)->thread.onLog() = [](const std::string &line) { fprintf(stderr, "ln-poll: %s\n", line.c_str()); };
    if (!(*gateway)->thread.start(message)) {
        *message = "--serve: " + *message;
        gateway->reset();
        return false;
    }
    if (!o.serveWarning.empty())
        fprintf(stderr, "ln-poll: warning: %s\n", o.serveWarning.c_str());
    std::string list;
    for (int s : stations)
        list += (list.empty() ? "" : " ") + std::to_string(s);
    fprintf(stderr, "ln-poll: serving Modbus TCP on %s:%d (station%s %s)\n", config.address.c_str(),
            (*gateway)->thread.port(), stations.size() > 1 ? "s" : "", list.c_str());
    for (const auto &unit : config.units)
        fprintf(stderr, "ln-poll: served: unit %d is station %d\n", unit.first, unit.second);
    // What a client finds in the mirror; anything else goes through the line.
    for (const Variable &v : items.reads) {
        if (v.areaId != AREA_COUNT)
            fprintf(stderr, "ln-poll: served: station %d %s\n", v.station,
                    lngateway::DescribeRange(v.areaId, v.address, v.count).c_str());
    }
    return true;
}

bool StartWeb(PollEngine &engine, const Options &o, const PollItems &items, std::unique_ptr<WebService> *web,
              std::string *message)
{
    WebConfig config;
    config.address = o.httpAddress;
    config.port = o.httpPort;
    config.writes = o.httpWrites;
    web->reset(new WebService(engine, items.reads, config));
    const bool json = o.json;
    (*web)->onWriteFinished = [json](const std::string &text, bool done) { PrintPageWrite(text, done, json); };
    if (!(*web)->start(message)) {
        *message = "--http: " + *message;
        web->reset();
        return false;
    }
    if (!o.httpWarning.empty())
        fprintf(stderr, "ln-poll: warning: %s%s\n", o.httpWarning.c_str(),
                o.httpWrites ? " and, with the token, write" : "");
    const std::string url = "http://" + config.address + ":" + std::to_string((*web)->port()) + "/";
    if (o.httpWrites)
        fprintf(stderr, "ln-poll: web page on %s (writes on; token %s, or open %s#token=%s)\n", url.c_str(),
                (*web)->token().c_str(), url.c_str(), (*web)->token().c_str());
    else
        fprintf(stderr, "ln-poll: web page on %s (read only)\n", url.c_str());
    return true;
}

bool ParseItems(const PollEngine &engine, const Options &o, PollItems *items, std::string *message)
{
    for (const std::string &item : o.items) {
        Variable v;
        if (!engine.parse(item, true, &v, message))
            return false;
        SetWordOrder(&v, o.wordOrder);
        (v.values.empty() ? items->reads : items->writes).push_back(v);
    }
    for (const std::string &item : o.onceItems) {
        Variable v;
        if (!engine.parse(item, false, &v, message))
            return false;
        SetWordOrder(&v, o.wordOrder);
        items->onces.push_back(v);
    }
    items->stations = { o.engine.station };
    for (const std::vector<Variable> *list : { &items->reads, &items->writes, &items->onces }) {
        for (const Variable &v : *list) {
            if (lnmodbus::IsStation(v.station))
                items->stations.insert(v.station);
        }
    }
    return true;
}

bool QueueRequests(PollEngine &engine, PollItems *items, std::string *message)
{
    for (const Variable &v : items->writes) {
        const int id = engine.write(v);
        if (id < 0) {
            *message = "'" + v.text + "': the driver refused the write";
            return false;
        }
        items->writeRequests.push_back(QueuedRequest{ id, v });
    }
    for (const Variable &v : items->onces) {
        const int id = engine.readOnce(v);
        if (id < 0) {
            *message = "'" + v.text + "': the driver refused the one-shot read";
            return false;
        }
        items->onceRequests.push_back(QueuedRequest{ id, v });
    }
    return true;
}

void PollPasses(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway, long passes,
                Outcome *out)
{
    const bool redraw = Redraw(o);
    ReportsToStandardError(o.csv);
    for (long &pass = out->pass; !Stopped() && (passes == 0 || pass <= passes); ++pass) {
        // A pass ends when each block was read or given up, however long.
        const PassResult r = engine.pass(-1);
        if (Stopped() && !r.complete)
            break;
        out->allOk = out->allOk && r.ok;
        out->anyGood = out->anyGood || r.ok;
        if (!items.reads.empty()) {
            if (o.json) {
                PrintJson(engine, items.reads, pass, r);
            } else if (o.csv) {
                if (pass == 1)
                    PrintCsv(engine, items.reads, pass, true);
                PrintCsv(engine, items.reads, pass, false);
            } else {
                PrintTable(engine, items.reads, pass, r, redraw);
            }
            if (o.stats && !o.json && !o.csv)
                PrintReplyTimeBars(stdout, engine);
        }
        out->allOk = Report(engine, o, items, gateway) && out->allOk;
        if (gateway != nullptr)
            PrintClientsLine(gateway->thread.stats(), o.json);
        if (passes != 0 && pass == passes)
            break;
        Pause(engine, gateway != nullptr || o.httpWrites, o.pollMs);
    }
}

void SettleRequests(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway, Outcome *out)
{
    if (!Stopped() && engine.pending() > 0) {
        const long perRequest = static_cast<long>((o.engine.retries + 1) * (o.engine.timeoutS * 1000 + 50));
        engine.settle(perRequest * (engine.pending() + 1) + 1000);
        out->allOk = Report(engine, o, items, gateway) && out->allOk;
        out->allOk = out->allOk && engine.pending() == 0;
    }
    if (engine.pending() > 0) {
        fprintf(stderr, "ln-poll: %d write(s) or one-shot read(s) still queued at exit%s\n", engine.pending(),
                engine.deviceGone() ? " (the device is gone)" : "");
        out->allOk = false;
    }
}

void OnExchange(PollEngine &engine, const Options &o, const PollItems &items, GatewayService *gateway,
                const Exchange &e, bool *linkShownUp, Outcome *out)
{
    if (o.trace)
        PrintTrace(o.json || o.csv ? stderr : stdout, e);
    // The first request given up shows at once, with every value marked,
    // not only after the whole pass.
    if (!engine.linkUp() && *linkShownUp && !o.json && !o.csv && !items.reads.empty() && !engine.currentPass().complete)
        PrintTable(engine, items.reads, out->pass, engine.currentPass(), Redraw(o));
    // A server's operator watches standard error: clients get 0x0B meanwhile.
    if (gateway != nullptr && engine.linkUp() != *linkShownUp) {
        if (engine.linkUp())
            fprintf(stderr, "ln-poll: link up (station %d answered)\n", e.station);
        else
            fprintf(stderr, "ln-poll: link down (station %d: %s given up); clients get 0x0B\n", e.station,
                    e.area.c_str());
    }
    *linkShownUp = engine.linkUp();
    if (e.kind != RequestKind::Cyclic)
        out->allOk = Report(engine, o, items, gateway) && out->allOk;
}

bool StartCapture(PollEngine &engine, const Options &o, LineCapture *capture, std::string *message)
{
    if (!capture->open(o.capturePath, o.captureLimits, engine.config().serial, message))
        return false;
    capture->setOnEnd(engine.onNotice);
    engine.setTap(capture);
    return true;
}


} // namespace lnpoll
