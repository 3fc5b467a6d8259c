// ln-poll: polls a Korlund LN controller through the driver library, on a
// serial line, RTU over TCP or a simulated controller, and shows the values
// live.
//
// Where each part lives: this folder is the command line (options.cpp reads
// it, poll_loop.cpp runs the poll passes, poll_output.cpp prints them,
// scan_runner.cpp runs --scan, simulated_controller.cpp starts --simulate's
// controller, version_report.cpp prints --version, stop_signals.cpp ends
// them at SIGINT or SIGTERM); ../server the Modbus TCP server of --serve;
// ../engine the driver and its cycle; ../line the port, RTU timing and reply
// framing.
#include "options.h"
#include "output_sink.h"
#include "poll_loop.h"
#include "poll_output.h"
#include "scan_runner.h"
#include "simulated_controller.h"
#include "stop_signals.h"
#include "version_report.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace lnpoll;

int main(int argc, char **argv)
{
    Options o;
    const int parsed = ParseArguments(argc, argv, &o);
    if (parsed >= 0)
        return parsed;

    LineCapture capture;  // outlives the engine, whose line it sees
    PollEngine engine(o.engine);
    if (o.version)
        return PrintVersion(engine);
    if (o.scan && !o.simulate) {
        CatchStopSignals();
        return RunStationScan(o, o.engine.serial.device);
    }
    std::string message;
    PollItems items;
    if (!engine.loadDriver(&message) || !ParseItems(engine, o, &items, &message))
        return Bad(message);

    // It answers -a and every station a variable names.
    SimulatedController sim;
    if (o.simulate) {
        if (!sim.start(items.stations, o.engine.serial.format.baud, &message))
            return Bad(message);
        engine.setDevice(sim.devicePath());
        fprintf(stderr, "ln-poll: polling the simulated controller on %s\n", sim.devicePath().c_str());
    }
    if (o.scan) {
        CatchStopSignals();
        return RunStationScan(o, sim.devicePath());
    }
    engine.onNotice = [](const std::string &text) { fprintf(stderr, "ln-poll: %s\n", text.c_str()); };
    if (!o.capturePath.empty() && !StartCapture(engine, o, &capture, &message))
        return Bad(message);
    MakeOutputNonBlocking();
    // Before the line opens: connecting and the echo probe end at a signal too.
    StopEngineOnSignal(&engine);
    CatchStopSignals();
    if (o.engine.echo == EchoMode::Auto && IsTcpDevice(o.engine.serial.device))
        fprintf(stderr,
                "ln-poll: --echo auto: asking the device server whether it echoes; up to %g s (-o) before "
                "the first read\n",
                o.engine.timeoutS);
    // Before the line opens: the start-up check asks the stations they name.
    engine.setVariables(items.reads);
    engine.nameStations(items.writes);
    engine.nameStations(items.onces);
    if (engine.openLine(&message) != OpenError::None) {
        StopEngineOnSignal(nullptr);
        return Stopped() ? 1 : Bad(message);
    }
    // Before the writes are queued, so that the server's backend sees them.
    std::unique_ptr<GatewayService> gateway;
    if (o.servePort >= 0 && !StartGateway(engine, o, items, &gateway, &message))
        return Bad(message);
    std::unique_ptr<WebService> web;
    if (o.httpPort >= 0 && !StartWeb(engine, o, items, &web, &message))
        return Bad(message);
    Outcome outcome;
    bool linkShownUp = true;
    engine.onExchange = [&](const Exchange &e) {
        OnExchange(engine, o, items, gateway.get(), e, &linkShownUp, &outcome);
    };
    if (!QueueRequests(engine, &items, &message))
        return Bad(message);

    const long passes = o.once ? 1 : o.count;
    PollPasses(engine, o, items, gateway.get(), passes, &outcome);
    SettleRequests(engine, o, items, gateway.get(), &outcome);
    StopEngineOnSignal(nullptr);
    if (gateway && o.stats)
        PrintClientStats(gateway->thread.stats(), o.json);
    // Stopped before the engine's callbacks end: no client waits on a loop gone.
    gateway.reset();
    web.reset();
    engine.onExchange = nullptr;
    PrintSummary(engine, o);
    if (passes != 0)
        return outcome.allOk ? 0 : 1;
    return outcome.anyGood || items.reads.empty() ? 0 : 1;
}
