// ln-line [options] MASTER_LINK SLAVE_LINK: joins two pseudo-terminals as one
// serial line until SIGINT or SIGTERM. See tools/README.md.
#include "control.h"
#include "line_emulator.h"
#include "ln-line_help.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kBadUsage = 2;

struct Args
{
    lnline::LineOptions line;
    std::string controlPath;
    std::string masterLink, slaveLink;
};

[[noreturn]] void Fail(const std::string &message)
{
    std::fprintf(stderr, "ln-line: %s\n", message.c_str());
    std::exit(kBadUsage);
}

int Integer(const char *text, const char *what)
{
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 100000000)
        Fail(std::string("bad ") + what + ": " + text);
    return static_cast<int>(v);
}

double Rate(const char *text, const char *what)
{
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (!*text || *end || !(v >= 0 && v <= 1))
        Fail(std::string("bad ") + what + " (0 to 1): " + text);
    return v;
}

char Parity(const std::string &text)
{
    if (text == "none" || text == "N" || text == "n")
        return 'N';
    if (text == "even" || text == "E" || text == "e")
        return 'E';
    if (text == "odd" || text == "O" || text == "o")
        return 'O';
    Fail("bad parity: " + text);
}

Args Parse(int argc, char **argv)
{
    enum { kEcho = 256, kChunk, kLatency, kNoise, kDrop, kSeed, kLog, kControl, kIgnore };
    const option longOptions[] = {
        { "echo", no_argument, nullptr, kEcho },         { "chunk", required_argument, nullptr, kChunk },
        { "latency", required_argument, nullptr, kLatency }, { "noise", required_argument, nullptr, kNoise },
        { "drop", required_argument, nullptr, kDrop },   { "seed", required_argument, nullptr, kSeed },
        { "log", required_argument, nullptr, kLog },     { "control", required_argument, nullptr, kControl },
        { "ignore-settings", no_argument, nullptr, kIgnore }, { "help", no_argument, nullptr, 'h' },
        { nullptr, 0, nullptr, 0 },
    };
    Args a;
    int c;
    while ((c = getopt_long(argc, argv, "b:d:P:s:h", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'b': a.line.format.baud = Integer(optarg, "baud rate"); break;
        case 'd': a.line.format.dataBits = Integer(optarg, "data bits"); break;
        case 'P': a.line.format.parity = Parity(optarg); break;
        case 's': a.line.format.stopBits = Integer(optarg, "stop bits"); break;
        case kEcho: a.line.echo = true; break;
        case kChunk: a.line.chunk = Integer(optarg, "chunk"); break;
        case kLatency: a.line.latencyMs = Integer(optarg, "latency"); break;
        case kNoise: a.line.noise = Rate(optarg, "noise rate"); break;
        case kDrop: a.line.drop = Rate(optarg, "drop rate"); break;
        case kSeed: a.line.seed = std::strtoull(optarg, nullptr, 10); break;
        case kLog: a.line.logPath = optarg; break;
        case kControl: a.controlPath = optarg; break;
        case kIgnore: a.line.checkSettings = false; break;
        case 'h': std::fputs(kHelp, stdout); std::exit(0);
        default: std::fputs(kHelp, stderr); std::exit(kBadUsage);
        }
    }
    if (argc - optind != 2) {
        std::fputs(kHelp, stderr);
        std::exit(kBadUsage);
    }
    const std::string problem = lnserial::FormatProblem(a.line.format);
    if (!problem.empty())
        Fail(problem);
    a.masterLink = argv[optind];
    a.slaveLink = argv[optind + 1];
    return a;
}

// Read and write, so the FIFO never reads end-of-file when a writer leaves.
int OpenControl(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
        Fail(path + ": exists and is no FIFO");
    if (lstat(path.c_str(), &st) != 0 && mkfifo(path.c_str(), 0600) != 0)
        Fail(path + ": " + strerror(errno));
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        Fail(path + ": " + strerror(errno));
    return fd;
}

// A command is a short line; a longer one is dropped up to its newline, so
// a writer that never ends its line cannot fill the memory.
const size_t kLongestCommand = 256;
// Read in one round, so a writer that floods the FIFO cannot keep the
// signals from being looked at.
const size_t kReadPerRound = 4096;

struct Commands
{
    std::string pending;
    bool dropping = false;  // inside a line too long to be a command
};

void ReadCommands(int fd, Commands *c, lnline::LineEmulator &line)
{
    char buffer[kReadPerRound];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
        const char ch = buffer[i];
        if (c->dropping) {
            c->dropping = ch != '\n';
            continue;
        }
        if (ch != '\n') {
            c->pending += ch;
            if (c->pending.size() > kLongestCommand) {
                std::fprintf(stderr, "ln-line: control command longer than %zu bytes dropped\n", kLongestCommand);
                c->pending.clear();
                c->dropping = true;
            }
            continue;
        }
        std::string error;
        if (!lnline::ApplyCommand(line, c->pending, &error))
            std::fprintf(stderr, "ln-line: %s\n", error.c_str());
        c->pending.clear();
    }
}

// Serves signals and the control FIFO until SIGINT, SIGTERM or SIGHUP; the
// signals are looked at first in every round.
void Serve(int signals, int control, lnline::LineEmulator &line)
{
    Commands commands;
    for (;;) {
        pollfd fds[2] = { { signals, POLLIN, 0 }, { control, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo != SIGUSR1)
                    return;
                if (line.cablePlugged())
                    line.pullCable();
                else
                    line.plugCable();
            }
        }
        if (fds[1].revents)
            ReadCommands(control, &commands, line);
    }
}

// The FIFO goes only if it is still the one we made; someone may have
// deleted it or put something else there meanwhile.
void RemoveControl(int fd, const std::string &path)
{
    struct stat ours, there;
    const bool known = fstat(fd, &ours) == 0;
    close(fd);
    if (lstat(path.c_str(), &there) != 0) {
        std::fprintf(stderr, "ln-line: %s: the control FIFO was deleted while ln-line ran\n", path.c_str());
        return;
    }
    if (known && there.st_dev == ours.st_dev && there.st_ino == ours.st_ino)
        unlink(path.c_str());
    else
        std::fprintf(stderr, "ln-line: %s: no longer its control FIFO, left as it is\n", path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    const Args args = Parse(argc, argv);
    // Blocked before the line's thread starts, so only the signalfd sees them.
    sigset_t set;
    sigemptyset(&set);
    for (int s : { SIGINT, SIGTERM, SIGUSR1, SIGHUP })
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    const int control = args.controlPath.empty() ? -1 : OpenControl(args.controlPath);

    lnline::LineEmulator line(args.line);
    std::string error;
    if (!line.start(args.masterLink, args.slaveLink, &error))
        Fail(error);
    std::printf("ln-line: %s <-> %s at %s\n", args.masterLink.c_str(), args.slaveLink.c_str(),
                lnserial::Describe(args.line.format).c_str());
    std::fflush(stdout);
    Serve(signals, control, line);
    line.stop();
    if (control >= 0)
        RemoveControl(control, args.controlPath);
    return 0;
}
