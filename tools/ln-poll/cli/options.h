// ln-poll's command line: what each option sets, the operands (the device,
// variables and writes), and what the options ask for together.
#ifndef LN_POLL_OPTIONS_H
#define LN_POLL_OPTIONS_H

#include "capture_file.h"
#include "modbus_tcp_server.h"
#include "modbus_rtu.h"
#include "poll_engine.h"
#include "station_scan.h"

#include <string>
#include <vector>

namespace lnpoll {

struct Options
{
    EngineConfig engine;
    bool help = false;
    bool once = false;      // -1
    long count = 0;         // poll passes, 0 = until interrupted
    long pollMs = 1000;
    bool intervalGiven = false;  // -l
    bool trace = false;
    bool json = false;
    bool csv = false;  // --csv: a header, then one row per pass
    bool stats = false;
    bool scan = false;          // --scan: search for stations instead of polling
    bool scanSettings = false;  // at every common rate and format too
    bool scanAll = false;       // every settings, also after a find
    std::string scanStart;      // --scan-from "9600 8O1": the settings --scan-settings begins at
    lnserial::LineFormat scanStartFormat;
    int scanFrom = lnmodbus::kFirstStation, scanTo = lnmodbus::kLastStation;
    bool stationRange = false;  // -a FROM-TO
    long scanTimeoutMs = kScanTurnaroundUs / 1000;
    long scanTries = 1;                                               // --scan-tries
    std::vector<lnserial::LineFormat> scanFormats = CommonFormats();  // --scan-formats
    bool simulate = false;
    bool echoGiven = false;  // --echo; else off for tcp:// and --simulate
    bool version = false;
    std::string lineSetting;  // the first option given that sets a serial line
    WordOrder wordOrder = WordOrder::LowFirst;
    std::string device;
    std::vector<std::string> items;      // variables and writes
    std::vector<std::string> onceItems;  // --once
    std::string capturePath;             // --capture
    lncapture::Limits captureLimits;
    // --serve [ADDRESS:]PORT: the Modbus TCP server; port -1 when not asked for.
    std::string serveAddress;
    int servePort = -1;
    std::string serveWarning;  // said when the server starts: it is not on loopback
    lngateway::ServerConfig serveLimits;  // its bounds, deadline and unit map (address and port above)
    std::string serveOption;              // the first --serve-* option given, for a refusal without --serve
    // --http [ADDRESS:]PORT: the live web page; port -1 when not asked for.
    std::string httpAddress;
    int httpPort = -1;
    std::string httpWarning;
    bool httpWrites = false;  // --http-writes
};

// One line on standard error, "ln-poll: MESSAGE"; returns exit status 2.
int Bad(const std::string &message);

// Reads the command line into *o; prints --help. Returns -1 when ln-poll
// goes on, else the exit status (0 after --help, 2 for a refused line).
int ParseArguments(int argc, char **argv, Options *o);

} // namespace lnpoll

#endif
