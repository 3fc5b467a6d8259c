// The whole settings scan behind the emulated line, against a controller at
// each rate, the slow ones included, at a station of the first pass (1..10)
// or of the rest (here 11..12). What a scan tried at earlier settings must
// not spoil a later one: at the wrong settings the controller hears garbled
// bytes at the host's rate, and at its own it must hear clean requests.
#include "line_emulator.h"
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Controller
{
    const char *settings;  // as the scan names them
    int baud;
    char parity;
    int stopBits;
    int station;
};

int Count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// One controller behind its own line, and the scan that looks for it.
struct Bench
{
    std::string dir;
    std::unique_ptr<lnline::LineEmulator> line;
    std::unique_ptr<lnsim::Simulator> sim;
    std::unique_ptr<Process> scan;
};

}  // namespace

TEST(ScanRates, FindsAControllerAtEveryRateBehindTheLine)
{
    // Every rate once, the formats spread over them; 2400 8E1 and 1200 come
    // after 20 settings that a host tries faster than their wire carries.
    const Controller controllers[] = {
        { "19200 8N2", 19200, 'N', 2, 12 }, { "9600 8O1", 9600, 'O', 1, 3 },      { "38400 8O1", 38400, 'O', 1, 12 },
        { "57600 8E1", 57600, 'E', 1, 7 },  { "115200 8N2", 115200, 'N', 2, 10 }, { "4800 8O1", 4800, 'O', 1, 12 },
        { "2400 8E1", 2400, 'E', 1, 12 },   { "1200 8N2", 1200, 'N', 2, 5 },
    };
    // Side by side: each scan mostly waits on its wire.
    std::vector<Bench> benches;
    for (const Controller &c : controllers) {
        Bench b;
        char dir[] = "/tmp/ln-scan-rates-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        b.dir = dir;
        lnline::LineOptions lo;
        lo.format.baud = c.baud;
        lo.format.parity = c.parity;
        lo.format.stopBits = c.stopBits;
        b.line.reset(new lnline::LineEmulator(lo));
        std::string message;
        ASSERT_TRUE(b.line->start(b.dir + "/master", b.dir + "/slave", &message)) << message;
        lnsim::Options so;
        so.stations = { c.station };
        so.baud = c.baud;
        b.sim.reset(new lnsim::Simulator(so));
        ASSERT_TRUE(b.sim->openDevice(b.line->slaveLink(), c.baud, c.parity, c.stopBits, &message)) << message;
        // A turnaround a little longer than the default's 8 ms, for a loaded
        // machine; still shorter than a request at 4800 and slower rates, so
        // that the host tries the faster settings quicker than such a wire
        // carries their bytes.
        b.scan.reset(new Process(LN_POLL_PATH,
                                 { b.line->masterLink(), "--scan-settings", "-a", "1-12", "--scan-timeout", "12" }));
        benches.push_back(std::move(b));
    }
    for (size_t i = 0; i < benches.size(); ++i) {
        const Controller &c = controllers[i];
        Bench &b = benches[i];
        EXPECT_EQ(b.scan->wait(55), 0) << c.settings << "\n" << b.scan->out() << b.scan->err();
        const std::string out = b.scan->out();
        EXPECT_NE(out.find("found station " + std::to_string(c.station) + " at " + c.settings + "\n"),
                  std::string::npos)
            << c.settings << "\n"
            << out << b.scan->err();
        EXPECT_EQ(Count(out, "found"), 1) << c.settings << "\n" << out;
        b.line->stop();
        unlink(b.line->masterLink().c_str());
        unlink(b.line->slaveLink().c_str());
        rmdir(b.dir.c_str());
    }
}
