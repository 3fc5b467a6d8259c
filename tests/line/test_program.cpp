// ln-line as a program: it makes its links, obeys its control FIFO, and
// stops on SIGTERM removing what it made.
#include "line_fixture.h"

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The program, through the cross build's emulator when there is one.
pid_t Launch(const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    const std::string emulator = LN_LINE_EMULATOR;
    for (size_t at = 0; at < emulator.size();) {
        const size_t space = emulator.find(' ', at);
        const size_t end = space == std::string::npos ? emulator.size() : space;
        if (end > at)
            words.push_back(emulator.substr(at, end - at));
        at = end + 1;
    }
    words.push_back(LN_LINE_PATH);
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Its exit status, or -1 if it did not end within the patience.
int Wait(pid_t pid)
{
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    const pid_t pid = Launch({ "-b", "9600", "-P", "even", "--log", log, "--control", fifo, master, slave });
    ASSERT_GT(pid, 0);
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
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
        ASSERT_TRUE(WaitFor([&] { return Logged(log, "pull"); }));
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
        ASSERT_TRUE(WaitFor([&] { return Logged(log, "plug"); }));

        Command(fifo, "vanish");
        ASSERT_TRUE(WaitFor([&] { return !Exists(master); }));
        Command(fifo, "return");
        ASSERT_TRUE(WaitFor([&] { return Exists(master); }));
    }
    EXPECT_TRUE(Logged(log, "vanish"));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_FALSE(Exists(master));
    EXPECT_FALSE(Exists(slave));
    EXPECT_FALSE(Exists(fifo));
    EXPECT_TRUE(Logged(log, "stop"));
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
    for (const auto &args : bad)
        EXPECT_EQ(Wait(Launch(args)), 2) << args.front();
}

} // namespace
