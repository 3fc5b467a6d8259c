// ln-sim: serves a simulated LN controller on a pseudo-terminal (printing the
// path a host should open) or on a serial device, until interrupted.
#include "ln_sim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

namespace {

// Both --help and -h print this whole text. The defaults quoted here are set separately in main,
// so a change to either has to be made in both places.
const char kUsage[] =
    "usage: ln-sim [options] [DEVICE]\n"
    "Serves a simulated Korlund LN controller (Modbus RTU slave). Without DEVICE it\n"
    "creates a pseudo-terminal and prints the path for the host to open.\n"
    "  -a N         answer station N (repeat for several; default 1)\n"
    "  -b BAUD      baud rate on DEVICE (default 19200)\n"
    "  -P PARITY    none|even|odd on DEVICE (default even)\n"
    "  -s STOP      stop bits 1|2 on DEVICE (default 1)\n"
    "  --still      keep the demo values still (no counter, clock or toggling bits)\n"
    "  -h, --help   this text\n";

// Succeeds only if strtol consumes the whole text and the number lies in low..high. On failure
// *out keeps its old value. For example "19200x" stops at the x and is refused.
bool ParseInt(const char *text, int low, int high, int *out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    const long v = strtol(text, &end, 10);
    // An empty text would otherwise pass as 0 wherever the range allows it, because *end is then
    // the terminator too.
    if (!*text || *end || errno || v < low || v > high)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int Fail(const std::string &message)
{
    // Returns the exit status, so main can report and leave in one statement.
    fprintf(stderr, "ln-sim: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    lnsim::Options options;
    // Stations given with -a replace any preset ones; station 1 is put back after the loop if none
    // was given.
    options.stations.clear();
    options.live = true;
    std::string device;
    int baud = 19200, stopBits = 1;
    char parity = 'E';
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--still") {
            options.live = false;
        } else if (arg == "-a" || arg == "-b" || arg == "-P" || arg == "-s") {
            if (!hasValue)
                return Fail("option " + arg + " needs a value");
            // Stepping i here keeps the value from being read as the next option or as DEVICE. "-a
            // -b" therefore reports a bad station '-b'.
            const char *v = argv[++i];
            int n = 0;
            if (arg == "-a") {
                // 1..247 is the range of Modbus slave addresses; 0 is broadcast.
                if (!ParseInt(v, 1, 247, &n))
                    return Fail(std::string("bad station '") + v + "' (1..247)");
                options.stations.push_back(n);
            } else if (arg == "-b") {
                if (!ParseInt(v, 1200, 115200, &baud))
                    return Fail(std::string("bad baud rate '") + v + "'");
            } else if (arg == "-s") {
                if (!ParseInt(v, 1, 2, &stopBits))
                    return Fail(std::string("bad stop bits '") + v + "' (1 or 2)");
            } else {
                const std::string p = v;
                if (p == "none") parity = 'N';
                else if (p == "even") parity = 'E';
                else if (p == "odd") parity = 'O';
                else return Fail("bad parity '" + p + "' (none, even or odd)");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return Fail("unknown option " + arg + " (see --help)");
        } else if (device.empty()) {
            device = arg;
        } else {
            return Fail("more than one device given");
        }
    }
    if (options.stations.empty())
        options.stations.push_back(1);
    options.baud = baud;

    // Block the stop signals before the serving thread starts, then wait for one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads started later inherit this mask. Otherwise a signal could end the process by its
    // default action before the totals are printed.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    lnsim::Simulator sim(options);
    std::string error;
    const bool ok = device.empty() ? sim.openPty(&error) : sim.openDevice(device, baud, parity, stopBits, &error);
    if (!ok)
        return Fail(error);
    std::string stations;
    for (int s : options.stations)
        stations += (stations.empty() ? "" : ",") + std::to_string(s);
    printf("ln-sim: station %s on %s\n", stations.c_str(), sim.devicePath().c_str());
    // Output to a pipe is fully buffered, so without the flush a script waiting for the path would
    // see nothing until exit.
    fflush(stdout);
    int signal = 0;
    // A signal that arrived during set-up stayed pending and is taken here at once.
    sigwait(&stopSignals, &signal);
    const lnsim::Stats st = sim.stats();
    printf("ln-sim: %ld requests, %ld replies (%ld exceptions), %ld bad frames\n", st.requests, st.replies,
           st.exceptions, st.badFrames);
    return 0;
}
