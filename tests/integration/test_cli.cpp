// ln-poll as a user runs it: bad input gets one clear line and status 2, a
// simulated poll pass succeeds, --help covers every option.
#include "ln_sim.h"
#include "process.h"
#include "rtu_line.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts the real ln-poll executable as a child process and judges it by its exit status and by
// what it prints on stdout and stderr. RunPoll waits for the child to end and returns all three in
// a PollRun, which ExpectRefused checks for the refusal cases. Tests that need a line keep a
// simulator or a pseudo-terminal open in this process while the child runs against it, so those
// objects must outlive the call. The stop-signal test drives Process directly, because it has to
// act while the child is still running.
struct PollRun
{
    int status = -1;  // exit status, or -1 if killed or not started
    std::string out, err;
};

// Runs ln-poll with the arguments, killed after 20 s. As root, `asNobody`
// drops to an unprivileged user first (exit 127 if it cannot run then).
PollRun RunPoll(const std::vector<std::string> &args, bool asNobody = false)
{
    PollRun r;
    // The two streams are collected apart, so a test can tell a message on stderr from poll output
    // on stdout.
    r.status = Process::Run(LN_POLL_PATH, args, &r.out, &r.err, asNobody);
    return r;
}

// One line on stderr, nothing on stdout, status 2.
void ExpectRefused(const PollRun &r, const std::string &needle, const std::string &what)
{
    EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << what << "\n" << r.out;
    // Counting newlines requires the message to end in one and rules out a second line, such as a
    // usage text after the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(needle), std::string::npos) << what << ": wanted '" << needle << "' in\n" << r.err;
}

} // namespace

// Each row is a separate run of the program. The checks do not stop the test, so one wrong message
// still lets the rest of the table run.
TEST(Cli, BadInputGetsOneClearLineAndStatusTwo)
{
    struct Case
    {
        std::vector<std::string> args;
        // A fragment that must occur somewhere in the error line; it need not be the whole
        // message.
        const char *needle;
    };
    // The count limits follow from the last address: from M12280 with the last at M12286 there are
    // 12286 - 12280 + 1 = 7 bits left, and from V14846 just 1 register. Where the start address
    // itself is out of range, as in V14847:2, the range message is expected instead of the count
    // message.
    const Case cases[] = {
        { { "Q100" }, "unknown area 'Q'" },
        { { "v100" }, "unknown area 'v'" },
        { { "V99999" }, "Address Format:ddddd, range: 0~14846" },
        // The address in range, the count past the end: the count is what is wrong.
        { { "V14846:2" }, "'V14846:2': 2 registers from V14846 run past the end of V (the last is V14846: at most 1 "
                          "from here)" },
        { { "M12280:16" }, "'M12280:16': 16 bits from M12280 run past the end of M (the last is M12286: at most 7 "
                           "from here)" },
        { { "V14847:2" }, "Address Format:ddddd, range: 0~14846" },
        { { "SM215" }, "Address Format:dddd, range: 0~214" },
        { { "X1024" }, "Address Format:ddd, range:0~1023" },
        { { "V12a" }, "range: 0~14846" },
        { { "V" }, "The register address can not be null!" },
        { { "V100:0" }, "bad count" },
        { { "M0=2" }, "bad value '2'" },
        { { "V100=abc" }, "bad value 'abc'" },
        { { "V100=70000" }, "bad value '70000'" },
        { { "V0:3=1,2" }, "2 values for a count of 3" },
        { { "X0=1" }, "read-only" },
        { { "V0@2" }, "needs --multi" },
        { { "--multi", "V0@300" }, "bad station" },
        { { "--once", "V0=1" }, "not allowed" },
        { { "-P", "mark", "V0" }, "bad parity 'mark'" },
        { { "-b", "12345", "V0" }, "bad baud rate" },
        { { "-d", "9", "V0" }, "bad data bits" },
        { { "-s", "3", "V0" }, "bad stop bits" },
        { { "-o", "0", "V0" }, "bad reply timeout" },
        { { "-a", "0", "V0" }, "bad station" },
        { { "--block", "0", "V0" }, "bad block length" },
        { { "--bogus", "V0" }, "unknown option '--bogus'" },
        { { "--capture-size", "5G", "V0" }, "bad capture size '5G'" },
        { { "--capture-files", "0", "V0" }, "bad capture file count '0'" },
        { { "--scan", "--capture", "x.pcapng" }, "--scan writes no capture" },
        { { "--echo", "maybe", "V0" }, "bad echo mode 'maybe'" },
        { { "--rs485-delays", "5", "V0" }, "bad RS-485 delays '5'" },
        { { "--byte-timeout", "-1", "V0" }, "bad byte timeout" },
        { { "--late-guard", "x", "V0" }, "bad late guard" },
        { { "-l" }, "needs a value" },
        { { "--scan", "-a", "5-2" }, "bad station range '5-2'" },
        { { "--scan", "-a", "1-248" }, "bad station range" },
        { { "-a", "1-3", "V0" }, "a station range (-a FROM-TO) is for --scan" },
        { { "--scan", "V0" }, "leave out the variables (V0)" },
        { { "--scan", "--scan-timeout", "0" }, "bad scan timeout" },
        { { "--scan", "-l", "100" }, "--scan tries each station once and polls nothing; leave out -l" },
        { { "--scan-from", "9600" }, "bad scan start '9600'" },
        { { "--scan-from", "9600 " }, "bad scan start '9600 '" },
        { { "--scan-from", "9600 8X1" }, "bad scan start" },
        { { "--scan-from", "9600 7E1" }, "--scan-from 9600 7E1: not among the settings --scan-settings tries" },
        { { "--scan-from", "921600 8E1" }, "not among the settings" },
        { { "tcp://127.0.0.1:1", "--scan-from", "9600 8O1" }, "a TCP device has no line settings to try" },
        { { "--connect-timeout", "x", "V0" }, "bad connect timeout" },
        { {}, "nothing to poll" },
        { { "/dev/ln-no-such-device", "V0" }, "no such device" },
        { { "/dev/null", "V0" }, "not a serial device" },
        { { "--simulate", "/dev/ttyS0", "V0" }, "leave out the device" },
        { { "--lib", "/nonexistent/libdriver.so", "V0" }, "cannot load driver" },
    };
    for (const Case &c : cases) {
        std::string what = "ln-poll";
        for (const std::string &a : c.args)
            what += " " + a;
        // The whole command line goes along as the label, since many rows share the same needle or
        // differ in one argument.
        ExpectRefused(RunPoll(c.args), c.needle, what);
    }
}

TEST(Cli, BusyDeviceIsRefused)
{
    lnsim::Simulator sim;
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    lnpoll::RtuLine holder;  // another program has the line
    lnpoll::LineSettings s;
    s.device = sim.devicePath();
    ASSERT_EQ(holder.open(s, &message), lnpoll::OpenError::None) << message;
    ExpectRefused(RunPoll({ sim.devicePath(), "V0" }), "busy", "a held line");
}

TEST(Cli, DirectionControlOnAPseudoTerminalIsRefused)
{
    lnsim::Simulator sim;
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    // A pseudo-terminal has neither an RS-485 mode nor an RTS line. The simulator keeps it open
    // and ready to poll, so the direction option is the one thing left to refuse.
    ExpectRefused(RunPoll({ sim.devicePath(), "--rs485", "V0" }), "cannot do RS-485", "--rs485 on a pty");
    ExpectRefused(RunPoll({ sim.devicePath(), "--rs485", "--rs485-delays", "1,2", "V0" }), "cannot do RS-485",
                  "--rs485 with delays on a pty");
    ExpectRefused(RunPoll({ sim.devicePath(), "--rts", "V0" }), "no RTS line", "--rts on a pty");
}

TEST(Cli, AHostStartedAgainOnTheSameLinePolls)
{
    lnsim::Simulator sim;
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    // A value other than zero, so that a register never really read cannot pass for the right
    // answer.
    sim.setWord("V", 7, 77);
    // The first run leaves its line settings behind for the second.
    for (const char *parity : { "even", "none", "odd" }) {
        // All three runs use the one pseudo-terminal, which the simulator holds open between them.
        // Parity changes each time, so every run after the first finds settings that differ from
        // its own.
        const PollRun r = RunPoll({ sim.devicePath(), "-1", "-P", parity, "--json", "V7" });
        EXPECT_EQ(r.status, 0) << parity << "\n" << r.err;
        EXPECT_NE(r.out.find("\"V7\":[77]"), std::string::npos) << parity << "\n" << r.out;
    }
}

TEST(Cli, DeviceWithoutPermissionIsRefused)
{
    char path[] = "/tmp/ln-poll-noperm-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path, 0600);
    // The effective user decides file access. Root passes the mode bits by, so as root the child
    // has to drop to another user for the 0600 file to be closed to it.
    const bool root = geteuid() == 0;
    const PollRun r = RunPoll({ path, "V0" }, root);
    // Removed before the skips below, because GTEST_SKIP returns from the test and would leave the
    // file behind.
    unlink(path);
    if (root && r.status == 127)
        GTEST_SKIP() << "ln-poll cannot run as an unprivileged user from this build directory";
    // Without root the child runs as the file's owner, who may open it, so its result says nothing
    // about permission.
    if (!root)
        GTEST_SKIP() << "needs root to make a file another user cannot open";
    ExpectRefused(r, "permission denied", "a device of another user");
}

// A capture goes to a new file, '-', a FIFO or a socket: never onto the line
// (its pcapng bytes would go out as frames), a link, a file that is there, or
// the driver library. Each is refused before anything is opened or written.
TEST(Cli, ACaptureOntoTheLineALinkOrAFileIsRefused)
{
    // O_NONBLOCK lets the read after each case return at once when nothing has arrived; O_NOCTTY
    // keeps the terminal from becoming this process's controlling one.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a pointer to static storage, so the name is copied into a string straight
    // away.
    const std::string pty = ptsname(master);
    char dirTemplate[] = "/tmp/ln-poll-capture-path-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string toPty = dir + "/line", link = dir + "/link", target = dir + "/target", file = dir + "/old",
                      lib = dir + "/libnew.so";
    ASSERT_EQ(symlink(pty.c_str(), toPty.c_str()), 0);
    // The target is never created, so the link dangles. An open for writing that followed it would
    // create the target, which the lstat check after the loop would find.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("kept", f);
    fclose(f);
    struct Case
    {
        std::vector<std::string> args;
        // A string rather than a pointer as in the table above, because some needles are put
        // together at run time from the terminal's path.
        std::string needle;
    };
    // The line and the capture are named both directly and through the link, in either position.
    // The library path does not exist on disk, so that refusal has to come from comparing the two
    // arguments, not from finding a file.
    const Case cases[] = {
        { { pty, "V0", "--capture", pty }, "is the line " + pty },
        { { pty, "V0", "--capture", toPty }, "a symbolic link, not followed" },
        { { toPty, "V0", "--capture", pty }, "is the line " + toPty },
        { { "V0", "--capture", link }, "a symbolic link, not followed" },
        { { "V0", "--capture", file }, "exists, not overwritten" },
        { { "V0", "--capture", "" }, "no path given" },
        { { "V0", "--lib", lib, "--capture", lib }, "is the --lib path" },
    };
    for (const Case &c : cases) {
        std::string what = "ln-poll";
        // The quotes make the empty capture path visible in a failure message.
        for (const std::string &a : c.args)
            what += " '" + a + "'";
        ExpectRefused(RunPoll(c.args), c.needle, what);
        char byte;
        // A negative result means no byte was waiting on the master side; a single byte of capture
        // data would make it 1.
        EXPECT_LT(read(master, &byte, 1), 0) << what << ": something went out on the line";
    }
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
    EXPECT_NE(lstat(lib.c_str(), &st), 0) << "the library path was written";
    f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[16] = {};
    // Up to 16 bytes are asked for although 4 were written, so anything appended shows in the
    // count as well as a truncation does.
    EXPECT_EQ(fread(text, 1, sizeof text, f), 4u);
    fclose(f);
    EXPECT_STREQ(text, "kept");
    close(master);
    for (const std::string &p : { toPty, link, file })
        unlink(p.c_str());
    // rmdir removes an empty directory only, so the links and the old file have to go first.
    rmdir(dir.c_str());
}

TEST(Cli, OneSimulatedPassSucceeds)
{
    const PollRun r = RunPoll({ "--simulate", "-1", "V0:2", "M0:8" });
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 matches at the very start or not at all, so the output must begin with
    // the pass line.
    EXPECT_EQ(r.out.rfind("pass 1  ", 0), 0u) << r.out;
    // V1 is not named on the command line; its line shows that the count in V0:2 was carried out.
    EXPECT_NE(r.out.find("V1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("M0..M7"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("0 errors"), std::string::npos) << r.err;
    // The simulated line is ln-poll's own pty, which never echoes: nothing
    // to find out, nothing to say of it.
    EXPECT_EQ(r.err.find("echo"), std::string::npos) << r.err;
}

TEST(Cli, WritesOneShotsAndJsonOnTheSimulator)
{
    // With -1 there is a single pass, so for it to show 1234 and the set bit both writes must take
    // effect before the cyclic reads. V101 and the other bits were not written and stay 0.
    const PollRun r = RunPoll({ "--json", "-1", "-l", "0", "V100=1234", "M5=1", "--once", "TCV5:2", "V100:2", "M0:8" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"pass\":1,\"scan\":1,"), std::string::npos) << r.out;  // "scan": the older name
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"V100:2\":[1234,0]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"M0:8\":[0,0,0,0,0,1,0,0]"), std::string::npos) << r.out;
    // The match stops at the opening quote of the time, whose value changes from run to run.
    EXPECT_NE(r.out.find("{\"write\":\"V100=1234\",\"status\":1,\"time\":\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"once\":\"TCV5:2\",\"status\":1"), std::string::npos) << r.out;
}

TEST(Cli, TraceShowsFramesAndTheirMeaning)
{
    const PollRun r = RunPoll({ "--trace", "-1", "V100:2" });
    EXPECT_EQ(r.status, 0) << r.err;
    // Station 01, function 03, wire register 0x0264 (V starts at 0x0200, plus 100 = 0x64),
    // quantity 2, then the CRC with its low byte first.
    EXPECT_NE(r.out.find("> 01 03 02 64 00 02 84 6C"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("station 1, fn 03, read V100..V101 (2 registers)"), std::string::npos) << r.out;
    // Byte count 04 is two registers of two bytes; the data and CRC after it are left open.
    EXPECT_NE(r.out.find("< 01 03 04"), std::string::npos) << r.out;
}

// A reader that stopped reading must never hold off the stop: ln-poll's
// standard output is full when the signal comes, and it still ends (the
// lines that found no room are lost).
TEST(Cli, AStopSignalEndsAPollWhoseOutputNobodyReads)
{
    for (int number : { SIGTERM, SIGINT }) {
        Process poll(LN_POLL_PATH, { "--simulate", "--trace", "-l", "0", "V0:125" });
        poll.leaveOutUnread();
        // A pipe holds 16 pages of 4 KiB; a line that does not fit in a
        // page's rest takes the next, so a full one holds at least 16 pages
        // less a line (the trace's are less than 1 KiB).
        ASSERT_TRUE(WaitUntil([&] { return poll.unreadOut() >= 16 * (4096 - 1024); }, std::chrono::seconds(120)))
            << strsignal(number) << ": the output never filled\n"
            << poll.err();
        poll.signal(number);
        // Its usual status (the write the signal broke loses its lines), or
        // 1 when the output held it past the second.
        const int status = poll.wait(20);
        EXPECT_TRUE(status == 0 || status == 1)
            << strsignal(number) << ": status " << status << " (-1: still running, or killed)\n"
            << poll.err();
    }
}

TEST(Cli, HelpCoversEveryOption)
{
    const PollRun r = RunPoll({ "--help" });
    EXPECT_EQ(r.status, 0);
    // The blank after some names keeps a longer option from standing in for a shorter one: "--scan
    // " is not found in "--scan-from", nor "--capture " in "--capture-size".
    for (const char *option : { "-a ", "-b ", "-d ", "-P ", "-s ", "-o ", "-l ", "-1 ", "--retries", "--block",
                                "--multi", "--count", "--once", "--trace", "--json", "--simulate", "--lib", "--gap",
                                "--turnaround", "--byte-timeout", "--late-guard", "--echo", "--rs485",
                                "--rs485-delays", "--rts", "--help", "--stats", "--connect-timeout", "--scan ",
                                "--scan-settings", "--scan-from", "--scan-all", "--scan-timeout", "--capture ",
                                "--capture-size", "--capture-files",
                                "tcp://HOST:PORT", "DEVICE", "VARIABLE", "WRITE",
                                "Exit status" })
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}
