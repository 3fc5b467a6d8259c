// The guide's example host as an integrator copies it, on a line as it really
// is: ln-line between it and the simulated controller, with an adapter's
// chunked delivery or echo, a late reply, a noise burst and a device that
// goes away. Each run must end with the write done and every value right.
#include "line_emulator.h"
#include "ln_sim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The controller's memory, and the lines the host must print for it.
const int kLow[] = { 101, 2202, 30303, 4 };
const int kHigh[] = { 65535, 0, 4660, 1000 };
const bool kBits[] = { true, false, true, true, false, false, true, false };
const char *const kPrinted[] = {
    "V0 = 101\n", "V1 = 2202\n", "V2 = 30303\n", "V3 = 4\n",
    "V100 = 65535\n", "V101 = 0\n", "V102 = 4660\n", "V103 = 1000\n",
    "M0 = 1\n", "M1 = 0\n", "M2 = 1\n", "M3 = 1\n", "M4 = 0\n", "M5 = 0\n", "M6 = 1\n", "M7 = 0\n",
    "V10 = 1234 (written)\n",
};

struct HostRun
{
    lnline::LineOptions line;
    std::vector<std::string> hostArgs;
    // What the test does to the line or the controller while the host runs.
    std::function<void(class ExampleBench &, Process &)> during;
    bool noGiveUp = false;  // every request completes, if after retries
};

class ExampleBench
{
public:
    explicit ExampleBench(lnline::LineOptions options)
    {
        char dir[] = "/tmp/ln-example-XXXXXX";
        if (!mkdtemp(dir)) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = dir;
        // The controller sets its pseudo-terminal with plain tcsetattr, which
        // refuses a parity bit: the line runs 8N1, and so does the host.
        options.format.parity = 'N';
        line.reset(new lnline::LineEmulator(options));
        std::string message;
        if (!line->start(dir_ + "/master", dir_ + "/slave", &message)) {
            ADD_FAILURE() << message;
            return;
        }
        lnsim::Options so;
        so.minGapMs = 20;  // a loaded machine may hand one request over in pieces
        sim.reset(new lnsim::Simulator(so));
        if (!sim->openDevice(line->slaveLink(), options.format.baud, 'N', 1, &message)) {
            ADD_FAILURE() << message;
            return;
        }
        for (int i = 0; i < 4; ++i) {
            sim->setWord("V", i, kLow[i]);
            sim->setWord("V", 100 + i, kHigh[i]);
        }
        for (int i = 0; i < 8; ++i)
            sim->setBit("M", i, kBits[i]);
        ok = true;
    }
    ~ExampleBench()
    {
        sim.reset();
        line.reset();
        rmdir(dir_.c_str());
    }

    std::unique_ptr<lnline::LineEmulator> line;
    std::unique_ptr<lnsim::Simulator> sim;
    bool ok = false;

private:
    std::string dir_;
};

// Reads the host's output until `text` has come `times` times; false after `seconds`.
bool WaitForCount(Process &host, const std::string &text, int times, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int n = 0;
        for (size_t at = host.out().find(text); at != std::string::npos; at = host.out().find(text, at + 1))
            ++n;
        if (n >= times)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        host.waitFor("\n", 0.1, host.out().size());
    }
}

// The DataCom results other than 0 and 1 in the host's trace: requests given up.
std::vector<std::string> GiveUps(const std::string &trace)
{
    std::vector<std::string> found;
    const std::string key = "DataCom ";
    for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
        const std::string result = trace.substr(at + key.size(), trace.find('\n', at) - at - key.size());
        if (result != "0" && result != "1")
            found.push_back(trace.substr(trace.rfind('\n', at) + 1, trace.find('\n', at) - trace.rfind('\n', at) - 1));
    }
    return found;
}

bool WaitForError(Process &host, const std::string &text, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (host.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        host.waitFor("\n", 0.1, host.out().size());
    }
    return true;
}

void Usb(lnline::LineOptions &o)
{
    o.chunk = 8;  // every reply of the host's blocks spans two chunks or more
    o.latencyMs = 16;
}

const std::vector<std::pair<std::string, HostRun>> &Runs()
{
    static const std::vector<std::pair<std::string, HostRun>> runs = [] {
        std::vector<std::pair<std::string, HostRun>> r;
        HostRun plain;
        r.emplace_back("PlainLine", plain);

        HostRun usb;
        Usb(usb.line);
        r.emplace_back("UsbChunksOf16Ms", usb);

        HostRun echo;
        echo.line.echo = true;
        Usb(echo.line);
        echo.during = [](ExampleBench &, Process &host) {
            EXPECT_TRUE(WaitForError(host, "the adapter echoes", 30)) << host.err();
        };
        r.emplace_back("EchoingUsbAdapter", echo);

        HostRun late;
        late.during = [](ExampleBench &bench, Process &host) {
            // Once M0 is read the next block is V0, whose reply has the length,
            // station and function of V100's. It comes after three waits of
            // 500 ms: a host without the guard has given V0 up by then and
            // takes it for V100's answer.
            ASSERT_TRUE(WaitForCount(host, "cyclic M0, DataCom 1", 2, 30)) << host.out();
            bench.sim->delayReplies(1800);
            EXPECT_TRUE(WaitForCount(host, "cyclic V0, DataCom 0", 1, 30)) << host.out();
        };
        late.noGiveUp = true;
        r.emplace_back("ALateReply", late);

        HostRun noise;
        noise.line.seed = 5;
        noise.line.noise = 0.05;  // from the start, until an exchange has failed
        noise.during = [](ExampleBench &bench, Process &host) {
            EXPECT_TRUE(WaitForCount(host, "DataCom 0", 1, 60)) << host.out();
            bench.line->setNoise(0);
        };
        r.emplace_back("ANoiseBurst", noise);

        HostRun gone;
        Usb(gone.line);
        gone.during = [](ExampleBench &bench, Process &host) {
            ASSERT_TRUE(WaitForCount(host, "cyclic M0, DataCom 1", 1, 30)) << host.out();
            bench.line->vanishMaster();
            EXPECT_TRUE(WaitForError(host, "went away", 30)) << host.err();
            bench.line->returnMaster();
            EXPECT_TRUE(WaitForError(host, "is back", 30)) << host.err();
        };
        r.emplace_back("ADeviceThatGoesAwayAndComesBack", gone);
        return r;
    }();
    return runs;
}

class ExampleHost : public ::testing::TestWithParam<size_t>
{
};

} // namespace

TEST_P(ExampleHost, WritesAndReadsEveryValueRight)
{
    const HostRun &run = Runs().at(GetParam()).second;
    ExampleBench bench(run.line);
    ASSERT_TRUE(bench.ok);
    std::vector<std::string> args = { "-P", "none", "-v" };
    args.insert(args.end(), run.hostArgs.begin(), run.hostArgs.end());
    args.push_back(bench.line->masterLink());
    Process host(LN_EXAMPLE_HOST, args);
    if (run.during)
        run.during(bench, host);
    const int status = host.wait(150);
    EXPECT_EQ(status, 0) << host.err();
    for (const char *line : kPrinted)
        EXPECT_NE(host.out().find(line), std::string::npos) << "missing " << line << host.out();
    EXPECT_EQ(bench.sim->word("V", 10), 1234);
    if (run.noGiveUp) {
        EXPECT_EQ(GiveUps(host.out()), std::vector<std::string>()) << host.out();
    }
}

INSTANTIATE_TEST_SUITE_P(OverTheLine, ExampleHost, ::testing::Range<size_t>(0, Runs().size()),
                         [](const ::testing::TestParamInfo<size_t> &run) { return Runs().at(run.param).first; });

// Station 0 is the broadcast address: every read to it would be reported good
// with nothing read, the write "done" and the pass complete, so a host that
// took it would print zeros and end well. The example refuses it up front,
// as it refuses a station outside 1..247.
TEST(ExampleHostSettings, RefusesAStationItCannotRead)
{
    ExampleBench bench(lnline::LineOptions{});
    ASSERT_TRUE(bench.ok);
    const struct
    {
        const char *station;
        const char *message;
    } cases[] = {
        { "0", "station 0 is the broadcast address" },
        { "248", "bad station 248 (1 to 247)" },
    };
    for (const auto &c : cases) {
        Process host(LN_EXAMPLE_HOST, { "-P", "none", "--station", c.station, bench.line->masterLink() });
        EXPECT_EQ(host.wait(30), 2) << c.station << host.err();
        EXPECT_NE(host.err().find(c.message), std::string::npos) << host.err();
        EXPECT_EQ(host.out(), "") << c.station;
    }
    EXPECT_EQ(bench.sim->word("V", 10), 0);
}

// A pseudo-terminal drops the parity bit: tcsetattr fails when that was the
// only change, and reports success when other settings took with it. A host
// that believed it would time every frame for 8E1 on a line that runs 8N1.
// The example checks the result and reads its settings back, and says why it
// will not use a line.
TEST(ExampleHostSettings, RefusesALineThatDidNotTakeItsSettings)
{
    ExampleBench bench(lnline::LineOptions{});
    ASSERT_TRUE(bench.ok);
    Process even(LN_EXAMPLE_HOST, { "-P", "even", bench.line->masterLink() });
    EXPECT_EQ(even.wait(30), 2) << even.err();
    const std::string why = "minimal_host: " + bench.line->masterLink() + ": ";
    const std::string refused = why + "cannot set 19200 8E1: Invalid argument\n";
    const std::string dropped = why
                              + "the line did not take 19200 8E1: it runs 19200 8N1"
                                " (a pseudo-terminal takes no parity bit: -P none)\n";
    EXPECT_TRUE(even.err() == refused || even.err() == dropped) << even.err();
    EXPECT_EQ(even.out(), "");

    char path[] = "/tmp/ln-example-file-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Process file(LN_EXAMPLE_HOST, { "-P", "none", path });
    EXPECT_EQ(file.wait(30), 2) << file.err();
    EXPECT_NE(file.err().find(std::string(path) + ": not a serial line"), std::string::npos) << file.err();
    unlink(path);
    EXPECT_EQ(bench.sim->word("V", 10), 0);
}
