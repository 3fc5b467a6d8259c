// ln-sim as a user runs it: presets and dumps, faults from the command line,
// RTU over TCP, a line that goes away and comes back, its version and help.
#include "modbus_frame.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The device ln-sim reports it serves: "ln-sim: station 1 on DEVICE".
std::string Served(Process &sim)
{
    if (!sim.waitFor("\n"))
        return "";
    const std::string &out = sim.out();
    const size_t on = out.find(" on ");
    return on == std::string::npos ? "" : out.substr(on + 4, out.find('\n', on) - on - 4);
}

size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string Frame(std::initializer_list<int> bytes)
{
    std::string f;
    for (int b : bytes)
        f += static_cast<char>(b);
    return lnserial::WithCrc(f);
}

// Sends a request and reads until `length` bytes came, or 5 s passed.
std::string Ask(int fd, const std::string &request, size_t length)
{
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return "";
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reply.size() < length && std::chrono::steady_clock::now() < until) {
        pollfd p = { fd, POLLIN, 0 };
        char buf[256];
        if (poll(&p, 1, 50) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    return reply;
}

// Reads V100..V101 of station 1, and the reply holding 7 and 8.
const std::string kReadV100 = Frame({ 1, 0x03, 0x02, 0x64, 0, 2 });
const std::string kV100Is7And8 = Frame({ 1, 0x03, 4, 0, 7, 0, 8 });

// A pseudo-terminal whose slave side is reached through a fixed path, as a
// device server's or line emulator's device is: it can go away and a new
// one take its place under the same name. The path goes with it, as an
// unplugged adapter's node does: a stale link would lead to whatever
// pseudo-terminal takes the old number next, another program's perhaps.
struct SwappableLine
{
    std::string link;
    int master = -1;
    SwappableLine() : link("/tmp/ln-sim-line-" + std::to_string(getpid())) { plug(); }
    ~SwappableLine() { unplug(); }
    void plug()
    {
        int slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
        unlink(link.c_str());  // left over from an earlier run
        if (symlink(name, link.c_str()) != 0)
            ADD_FAILURE() << "symlink " << link;
    }
    void unplug()
    {
        unlink(link.c_str());
        if (master >= 0)
            close(master);
        master = -1;
    }
};

} // namespace

TEST(SimCli, PresetsShowOnTheLineAndDumpsAtSignalAndExit)
{
    Process sim(LN_SIM_PATH, { "--still", "-a", "1", "-a", "2", "--set", "V100=7,8", "--set", "M5=1", "--set", "V7@2=9",
                               "--dump", "V:100:3", "--dump", "M0:8", "--dump", "V7:1@2" });
    const std::string device = Served(sim);
    ASSERT_FALSE(device.empty()) << sim.out() << sim.err();
    std::string out;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { device, "-1", "--json", "--multi", "V100:2@1", "M0:8@1", "V7@2", "V102@1=42" },
                           &out), 0) << out;
    EXPECT_TRUE(Has(out, "\"V100:2@1\":[7,8]")) << out;
    EXPECT_TRUE(Has(out, "\"M0:8@1\":[0,0,0,0,0,1,0,0]")) << out;
    EXPECT_TRUE(Has(out, "\"V7@2\":[9]")) << out;

    sim.signal(SIGUSR1);
    EXPECT_TRUE(sim.waitFor("ln-sim: V7:1@2 = 9\n")) << sim.out();
    EXPECT_TRUE(Has(sim.out(), "ln-sim: V100:3@1 = 7 8 42\n")) << sim.out();
    EXPECT_TRUE(Has(sim.out(), "ln-sim: M0:8@1 = 0 0 0 0 0 1 0 0\n")) << sim.out();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(Count(sim.out(), "V100:3@1 = 7 8 42"), 2u) << sim.out();  // at the signal and at the exit
}

TEST(SimCli, BadInputGetsOneLineAndStatusTwo)
{
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        { { "--set", "V100" }, "expected NAME[@STATION]=VALUE" },
        { { "--set", "Q1=1" }, "unknown area 'Q'" },
        { { "--set", "M0=2" }, "bad value '2' (0 or 1)" },
        { { "--set", "V14846=1,2" }, "beyond the end of V" },
        { { "--set", "V1@3=1" }, "station 3 is not served" },
        { { "--dump", "V:100:0" }, "bad count '0'" },
        { { "--dump", "V:99999:1" }, "bad address '99999'" },
        { { "--dump", "SM:200:20" }, "beyond the end of SM" },
        { { "--drop", "1.5" }, "bad rate '1.5' for --drop (0..1)" },
        { { "--corrupt", "x" }, "bad rate 'x'" },
        { { "--delay", "-1" }, "bad delay '-1'" },
        { { "--tcp", "70000" }, "bad TCP port '70000'" },
        { { "--tcp", "0", "--tcp-address", "nowhere" }, "bad TCP address 'nowhere'" },
        { { "--tcp", "0", "/dev/ttyS0" }, "leave out the device" },
        { { "--seed" }, "needs a value" },
        { { "--bogus" }, "unknown option '--bogus'" },
    };
    for (const auto &c : cases) {
        std::string out, err;
        const int status = Process::Run(LN_SIM_PATH, c.first, &out, &err);
        const std::string what = c.first.front() + (c.first.size() > 1 ? " " + c.first[1] : "");
        EXPECT_EQ(status, 2) << what << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << "\n" << err;
        EXPECT_TRUE(Has(err, c.second)) << what << ": wanted '" << c.second << "' in\n" << err;
    }
}

// Each dropped request is one timeout for the host, and one -v line.
TEST(SimCli, DroppedRequestsAreTheHostsTimeouts)
{
    Process sim(LN_SIM_PATH, { "--still", "-v", "--drop", "0.5", "--seed", "7" });
    const std::string device = Served(sim);
    ASSERT_FALSE(device.empty()) << sim.err();
    std::string out, err;
    Process::Run(LN_POLL_PATH, { device, "--echo", "off", "--count", "10", "-l", "0", "--retries", "0", "V0" }, &out, &err);
    sim.signal(SIGTERM);
    ASSERT_EQ(sim.wait(), 0);
    const size_t dropped = Count(sim.out(), "fault: dropped the request (station 1, fn 03)");
    EXPECT_GT(dropped, 0u) << sim.out();
    EXPECT_LT(dropped, 10u) << sim.out();
    EXPECT_TRUE(Has(err, " " + std::to_string(dropped) + " errors")) << err << sim.out();
}

TEST(SimCli, EachFaultIsInjectedAndReported)
{
    struct Case
    {
        std::vector<std::string> fault;
        const char *line;
        bool readOk;
    };
    const Case cases[] = {
        { { "--corrupt", "1" }, "fault: corrupted the reply (station 1, fn 03)", false },
        { { "--exception", "1" }, "fault: answered exception 06 (busy) (station 1, fn 03)", false },
        { { "--delay", "50" }, "fault: delayed the reply by 50 ms (station 1)", true },
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = { "--still", "-v" };
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        Process sim(LN_SIM_PATH, args);
        const std::string device = Served(sim);
        ASSERT_FALSE(device.empty()) << sim.err();
        std::string out;
        // No echo probe: it would be a request, and a fault, of its own.
        const int status = Process::Run(LN_POLL_PATH, { device, "--echo", "off", "-1", "--retries", "0", "V0" }, &out);
        EXPECT_EQ(status, c.readOk ? 0 : 1) << c.fault[0] << "\n" << out;
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
        EXPECT_EQ(Count(sim.out(), c.line), 1u) << c.fault[0] << "\n" << sim.out();
    }
}

TEST(SimCli, ServesRtuOverTcpClientAfterClient)
{
    Process sim(LN_SIM_PATH, { "--still", "--tcp", "0", "--set", "V100=7,8" });
    const std::string served = Served(sim);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(served, m, std::regex("tcp://127\\.0\\.0\\.1:([0-9]+)"))) << served;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1])));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int client = 0; client < 2; ++client) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
        EXPECT_EQ(Ask(fd, kReadV100, kV100Is7And8.size()), kV100Is7And8) << "client " << client;
        // Framed by length: two requests in one segment get two replies; one
        // with a bad CRC between them gets none.
        std::string bad = kReadV100;
        bad[7] ^= 1;
        EXPECT_EQ(Ask(fd, kReadV100 + bad + kReadV100, 2 * kV100Is7And8.size()), kV100Is7And8 + kV100Is7And8);
        close(fd);
        EXPECT_TRUE(sim.waitFor("client left")) << sim.out();
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(Count(sim.out(), "client left"), 2u) << sim.out();
}

// Anyone who reaches the port can read and write all memory: said in one
// line unless the address is loopback.
TEST(SimCli, WarnsWhenItListensBeyondLoopback)
{
    const struct
    {
        const char *address;
        bool warns;
    } cases[] = { { "127.0.0.1", false }, { "127.0.0.2", false }, { "0.0.0.0", true } };
    for (const auto &c : cases) {
        Process sim(LN_SIM_PATH, { "--still", "--tcp", "0", "--tcp-address", c.address });
        ASSERT_TRUE(sim.waitFor(" on tcp://")) << c.address << "\n" << sim.out() << sim.err();
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0) << c.address;
        EXPECT_EQ(Has(sim.err(), "anyone who reaches port"), c.warns) << c.address << "\n" << sim.err();
        EXPECT_EQ(Count(sim.err(), "\n"), c.warns ? 1u : 0u) << c.address << "\n" << sim.err();
    }
}

// The line goes away twice: each time ln-sim says so once, takes no processor
// time while it waits, and serves the line again when it is back; SIGTERM
// stops it while the line is away.
TEST(SimCli, OutlivesItsLineGoingAwayAndStopsOnSigterm)
{
    SwappableLine line;
    Process sim(LN_SIM_PATH, { "--still", "--set", "V100=7,8", line.link });
    ASSERT_EQ(Served(sim), line.link) << sim.out() << sim.err();
    EXPECT_EQ(Ask(line.master, kReadV100, kV100Is7And8.size()), kV100Is7And8);

    line.unplug();
    ASSERT_TRUE(sim.waitFor("line gone")) << sim.out();
    const long long before = sim.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long ticks = sim.cpuTicks() - before;
    // A busy loop would take the whole second; waiting takes next to nothing.
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 4) << "processor time while the line was away";

    line.plug();
    ASSERT_TRUE(sim.waitFor("line back")) << sim.out();
    EXPECT_EQ(Ask(line.master, kReadV100, kV100Is7And8.size()), kV100Is7And8);

    const size_t second = sim.out().size();
    line.unplug();
    ASSERT_TRUE(sim.waitFor("line gone", 20, second)) << sim.out();
    sim.signal(SIGTERM);
    // A second is enough on any machine; the margin is for emulated builds.
    EXPECT_EQ(sim.wait(5), 0) << sim.out();
    EXPECT_EQ(Count(sim.out(), "line gone"), 2u) << sim.out();
}

TEST(SimCli, VersionsAndHelp)
{
    std::string out;
    EXPECT_EQ(Process::Run(LN_SIM_PATH, { "--version" }, &out), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("ln-sim [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << out;

    EXPECT_EQ(Process::Run(LN_POLL_PATH, { "--version" }, &out), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("^ln-poll [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << out;
    EXPECT_TRUE(Has(out, "SONAME libKorlund_LN_Series.so.1 ")) << out;
    std::string folder = LN_LIBRARY_PATH;
    folder = folder.substr(0, folder.rfind('/') + 1);
    EXPECT_TRUE(Has(out, "driver " + folder + "libKorlund_LN_Series.so.1\n")) << out;

    EXPECT_EQ(Process::Run(LN_SIM_PATH, { "--help" }, &out), 0);
    for (const char *option : { "-a ", "-b ", "-P ", "-s ", "--tcp ", "--tcp-address", "--still", "--set", "--dump",
                                "--drop", "--corrupt", "--exception", "--delay", "--seed", "-v ", "--version", "--help" })
        EXPECT_TRUE(Has(out, option)) << option;
}

// Every option --help shows is an entry of the manual page too.
TEST(SimCli, ManualPagesHoldEveryOptionOfTheHelp)
{
    for (const std::string tool : { LN_POLL_PATH, LN_SIM_PATH }) {
        std::string help;
        ASSERT_EQ(Process::Run(tool, { "--help" }, &help), 0) << tool;
        std::ifstream file(tool + ".1");
        std::stringstream page;
        page << file.rdbuf();
        ASSERT_TRUE(Has(page.str(), ".SH SYNOPSIS")) << tool;
        std::istringstream lines(help);
        int entries = 0;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, std::regex("^  (--?[a-z0-9-]+)")))
                continue;
            ++entries;
            const std::string roff = std::regex_replace(m[1].str(), std::regex("-"), "\\-");
            EXPECT_TRUE(Has(page.str(), ".B " + roff)) << tool << ": " << m[1];
        }
        EXPECT_GT(entries, 10) << tool;
    }
}
