// ln-line as a program: it makes its links, obeys its control FIFO, and
// stops on SIGTERM removing what it made.
#include "line_fixture.h"
#include "process.h"

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// lstat looks at the link itself, so a link left behind after its device has gone still counts as
// existing.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads the log afresh on each call, so it can be polled through WaitFor. The event's whole text
// must match.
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
    // Opening a FIFO for writing blocks until some process has it open for reading.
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
    // Baud and the default even parity match the -b and -P given to the program.
    const lnserial::LineFormat f = Format(9600);
    {
        Port host(master, f), controller(slave, f);
        const Bytes request = Pattern(8);
        host.send(request);
        EXPECT_EQ(controller.receive(request.size()), request);

        Command(fifo, "echo on");
        // Another process carries out the command, so the request is sent only once the log shows
        // echo is on; sent earlier, it might not come back.
        ASSERT_TRUE(WaitFor([&] { return Logged(log, "echo on"); }));
        host.send(request);
        EXPECT_EQ(host.receive(request.size()), request);
        EXPECT_EQ(controller.receive(request.size()), request);

        // SIGUSR1 pulls the cable and plugs it back.
        line.signal(SIGUSR1);
        // Wait before signalling again: a second SIGUSR1 that arrives while the first is still
        // pending merges with it, and the cable would stay pulled.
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
    // Waiting for the exit comes before the path checks, since the links and the FIFO are removed
    // during shutdown.
    EXPECT_EQ(line.wait(), 0);
    EXPECT_FALSE(Exists(master));
    EXPECT_FALSE(Exists(slave));
    EXPECT_FALSE(Exists(fifo));
    EXPECT_TRUE(Logged(log, "stop"));
}

TEST(Program, RefusesBadOptionsWithStatusTwo)
{
    TempDir dir;
    // One fault a row: a missing second path, an unsupported baud rate, an unsupported parity, and
    // a noise rate above 1.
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
