// ln-line as a program: it makes its links, obeys its control FIFO, and
// stops on SIGTERM removing what it made and nothing else, also while a
// writer floods its FIFO.
#include "line_fixture.h"
#include "process.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool Logged(const std::string &log, const std::string &event)
{
    for (const auto &e : lnline::ReadEvents(log)) {
        if (e.text == event)
            return true;
    }
    return false;
}

void Command(const std::string &fifo, const std::string &line)
{
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = line + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

TEST(Program, MakesItsLinksObeysItsFifoAndStopsOnSigterm)
{
    TempDir dir;
    const std::string master = dir / "master", slave = dir / "slave", fifo = dir / "control", log = dir / "log";
    Process line(LN_LINE_PATH, { "-b", "9600", "-P", "even", "--log", log, "--control", fifo, master, slave });
    ASSERT_GT(line.pid(), 0);
    ASSERT_TRUE(WaitFor([&] { return Exists(master) && Exists(slave); }));
    const lnserial::LineFormat f = Format(9600);
    {
        Port host(master, f), controller(slave, f);
        const Bytes request = Pattern(8);
        host.send(request);
        EXPECT_EQ(controller.receive(request.size()), request);

        Command(fifo, "echo on");
        ASSERT_TRUE(WaitFor([&] { return Logged(log, "echo on"); }));
        host.send(request);
        EXPECT_EQ(host.receive(request.size()), request);
        EXPECT_EQ(controller.receive(request.size()), request);

        // SIGUSR1 pulls the cable and plugs it back.
        line.signal(SIGUSR1);
        ASSERT_TRUE(WaitFor([&] { return Logged(log, "pull"); }));
        line.signal(SIGUSR1);
        ASSERT_TRUE(WaitFor([&] { return Logged(log, "plug"); }));

        // The link goes before the line's thread writes out the event.
        Command(fifo, "vanish");
        ASSERT_TRUE(WaitFor([&] { return !Exists(master); }));
        EXPECT_TRUE(WaitFor([&] { return Logged(log, "vanish"); }));
        Command(fifo, "return");
        ASSERT_TRUE(WaitFor([&] { return Exists(master); }));
    }

    line.signal(SIGTERM);
    EXPECT_EQ(line.wait(), 0);
    EXPECT_FALSE(Exists(master));
    EXPECT_FALSE(Exists(slave));
    EXPECT_FALSE(Exists(fifo));
    EXPECT_TRUE(Logged(log, "stop"));
}

std::string Contents(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void PutFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Peak resident memory of a process, in kB, from /proc.
long PeakKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmHWM:" && in >> value)
            return value;
    }
    return -1;
}

size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A writer that sends one endless line, as fast as the FIFO takes it.
class Flood
{
public:
    explicit Flood(const std::string &fifo) : fd_(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))
    {
        // It goes on after ln-line has gone: EPIPE, not a signal.
        previous_ = signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] {
            const std::string chunk(4096, 'x');
            while (!stop_) {
                if (write(fd_, chunk.data(), chunk.size()) > 0) {
                    sent_ += chunk.size();
                } else {
                    pollfd p = { fd_, POLLOUT, 0 };
                    poll(&p, 1, 10);
                }
            }
        });
    }
    ~Flood()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        signal(SIGPIPE, previous_);
    }
    bool open() const { return fd_ >= 0; }
    size_t sent() const { return sent_; }

private:
    int fd_;
    sighandler_t previous_;
    std::atomic<bool> stop_{ false };
    std::atomic<size_t> sent_{ 0 };
    std::thread thread_;
};

TEST(Program, AFloodedFifoCostsNoMemoryAndSigtermStillStopsIt)
{
    TempDir dir;
    const std::string master = dir / "master", slave = dir / "slave", fifo = dir / "control", log = dir / "log";
    Process line(LN_LINE_PATH, { "--log", log, "--control", fifo, master, slave });
    ASSERT_TRUE(WaitFor([&] { return Exists(master) && Exists(fifo); }));
    const long before = PeakKb(line.pid());
    {
        Flood flood(fifo);
        ASSERT_TRUE(flood.open());
        // Far more than any command, and than the memory it may grow by.
        const size_t kFlood = 64u << 20;
        ASSERT_TRUE(WaitFor([&] { return flood.sent() >= kFlood; }, 60 * int64_t(1000000000)));
        EXPECT_LT(PeakKb(line.pid()) - before, 16 * 1024) << "kB more while " << flood.sent() << " bytes came";
        line.signal(SIGTERM);  // while the writer goes on
        EXPECT_EQ(line.wait(10), 0) << line.err();
    }
    EXPECT_EQ(Count(line.err(), "longer than"), 1u) << line.err().substr(0, 500);
    EXPECT_FALSE(Exists(master));
    EXPECT_FALSE(Exists(fifo));
}

// Each command logs one line: a flood of them would grow the log without
// bound. At most 100 a second are logged; the rest are counted in one line.
TEST(Program, AFloodOfCommandsIsLoggedInBoundedLines)
{
    TempDir dir;
    const std::string master = dir / "master", slave = dir / "slave", fifo = dir / "control", log = dir / "log";
    Process line(LN_LINE_PATH, { "--log", log, "--control", fifo, master, slave });
    ASSERT_TRUE(WaitFor([&] { return Exists(master) && Exists(fifo); }));
    const int kCommands = 100000;
    std::string flood;
    for (int i = 0; i < kCommands; ++i)
        flood += i % 2 ? "echo off\n" : "echo on\n";
    Command(fifo, flood);
    // A command after the flood is logged once the rate allows it again.
    ASSERT_TRUE(WaitFor(
        [&] {
            Command(fifo, "noise 0.5");
            return Logged(log, "noise 0.5");
        },
        60 * int64_t(1000000000)));
    line.signal(SIGTERM);
    EXPECT_EQ(line.wait(), 0);
    const std::string text = Contents(log);
    // However slow the machine, the flood is read in far less than the
    // 250 s it would take to log half of it at 100 a second.
    EXPECT_LT(Count(text, " - echo o"), static_cast<size_t>(kCommands / 4)) << "lines of the flood logged";
    EXPECT_NE(text.find(" control events not logged (more than 100 a second)"), std::string::npos);
}

TEST(Program, ACommandAfterAnOverlongLineIsCarriedOut)
{
    TempDir dir;
    const std::string master = dir / "master", slave = dir / "slave", fifo = dir / "control", log = dir / "log";
    Process line(LN_LINE_PATH, { "--log", log, "--control", fifo, master, slave });
    ASSERT_TRUE(WaitFor([&] { return Exists(master) && Exists(fifo); }));
    Command(fifo, std::string(100000, 'p') + "\npull");
    ASSERT_TRUE(WaitFor([&] { return Logged(log, "pull"); }));
    line.signal(SIGTERM);
    EXPECT_EQ(line.wait(), 0);
    EXPECT_EQ(Count(line.err(), "\n"), 1u) << line.err().substr(0, 500);
    EXPECT_EQ(Count(line.err(), "control command longer than"), 1u) << line.err().substr(0, 500);
}

// Files put at its paths by someone else while it runs are theirs: kept at
// exit, and a `return` onto one fails with a message.
TEST(Program, LeavesFilesAtItsPathsThatItDidNotMake)
{
    TempDir dir;
    const std::string master = dir / "master", slave = dir / "slave", fifo = dir / "control", log = dir / "log";
    Process line(LN_LINE_PATH, { "--log", log, "--control", fifo, master, slave });
    ASSERT_TRUE(WaitFor([&] { return Exists(master) && Exists(slave) && Exists(fifo); }));
    Command(fifo, "vanish");
    ASSERT_TRUE(WaitFor([&] { return !Exists(master); }));
    PutFile(master, "someone's master\n");
    Command(fifo, "return");
    ASSERT_TRUE(WaitFor([&] { return Logged(log, "return failed: " + master + ": exists and is no symlink"); }));
    ASSERT_EQ(unlink(slave.c_str()), 0);
    PutFile(slave, "someone's slave\n");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    line.signal(SIGTERM);
    EXPECT_EQ(line.wait(), 0);
    EXPECT_EQ(Contents(master), "someone's master\n");
    EXPECT_EQ(Contents(slave), "someone's slave\n");
    const std::string &err = line.err();
    EXPECT_NE(err.find("return failed: " + master + ": exists and is no symlink"), std::string::npos) << err;
    EXPECT_NE(err.find(fifo + ": the control FIFO was deleted"), std::string::npos) << err;
    EXPECT_EQ(Count(err, "\n"), 2u) << err;
}

TEST(Program, RefusesBadOptionsWithStatusTwo)
{
    TempDir dir;
    const std::vector<std::vector<std::string>> bad = {
        { dir / "only-one" },
        { "-b", "12345", dir / "m", dir / "s" },
        { "-P", "mark", dir / "m", dir / "s" },
        { "--noise", "1.5", dir / "m", dir / "s" },
    };
    std::string out;
    for (const auto &args : bad)
        EXPECT_EQ(Process::Run(LN_LINE_PATH, args, &out), 2) << args.front();
}

} // namespace
