// ln-line [options] MASTER_LINK SLAVE_LINK: joins two pseudo-terminals as one
// serial line until SIGINT or SIGTERM. See tools/README.md.
#include "capture_path.h"
#include "control.h"
#include "line_emulator.h"
#include "line_options.h"
#include "ln-line_help.h"

#include <cerrno>
#include <climits>
#include <cstdint>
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

using lnserial::kBadUsage;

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

// The shared readings of the command line; a refusal ends the program.
void Take(const std::string &problem)
{
    if (!problem.empty())
        Fail(problem);
}

int Whole(const char *text, const char *what, int64_t low = 0, const char *hint = "")
{
    int64_t v = 0;
    if (!lnserial::ParseWhole(text, low, 100000000, &v))
        Fail(lnserial::BadValue(what, text, hint));
    return static_cast<int>(v);
}

// The path as it will be reached: its directory resolved, so that two
// spellings of one place compare equal before the link exists.
std::string Place(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved))
        return path;
    return std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

double Chance(const char *text, const char *option)
{
    double v = 0;
    if (!lnserial::ParseReal(text, &v) || !(v >= 0 && v <= 1))
        Fail(lnserial::BadValue("rate", text, std::string(" for ") + option + " (0..1)"));
    return v;
}

uint64_t Seed(const char *text)
{
    int64_t v = 0;
    if (!lnserial::ParseWhole(text, 0, INT64_MAX, &v))
        Fail(lnserial::BadValue("seed", text));
    return static_cast<uint64_t>(v);
}

Args Parse(int argc, char **argv)
{
    enum { kEcho = 256, kChunk, kLatency, kNoise, kDrop, kSeed, kLog, kControl, kIgnore, kPcap, kPcapSize, kPcapFiles,
           kVersion };
    const option longOptions[] = {
        { "echo", no_argument, nullptr, kEcho },         { "chunk", required_argument, nullptr, kChunk },
        { "latency", required_argument, nullptr, kLatency }, { "noise", required_argument, nullptr, kNoise },
        { "drop", required_argument, nullptr, kDrop },   { "seed", required_argument, nullptr, kSeed },
        { "log", required_argument, nullptr, kLog },     { "control", required_argument, nullptr, kControl },
        { "ignore-settings", no_argument, nullptr, kIgnore }, { "help", no_argument, nullptr, 'h' },
        { "pcap", required_argument, nullptr, kPcap },   { "pcap-size", required_argument, nullptr, kPcapSize },
        { "pcap-files", required_argument, nullptr, kPcapFiles },
        { "version", no_argument, nullptr, kVersion },
        { nullptr, 0, nullptr, 0 },
    };
    Args a;
    bool latencyGiven = false;
    int c;
    opterr = 0;  // refusals are said in the tools' own words
    while ((c = getopt_long(argc, argv, ":b:d:P:s:h", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'b': Take(lnserial::ParseBaud(optarg, &a.line.format.baud)); break;
        case 'd': Take(lnserial::ParseDataBits(optarg, &a.line.format.dataBits)); break;
        case 'P': Take(lnserial::ParseParity(optarg, &a.line.format.parity)); break;
        case 's': Take(lnserial::ParseStopBits(optarg, &a.line.format.stopBits)); break;
        case kEcho: a.line.echo = true; break;
        case kChunk: a.line.chunk = Whole(optarg, "chunk", 1, " (bytes, at least 1)"); break;
        case kLatency: a.line.latencyMs = Whole(optarg, "latency"); latencyGiven = true; break;
        case kNoise: a.line.noise = Chance(optarg, "--noise"); break;
        case kDrop: a.line.drop = Chance(optarg, "--drop"); break;
        case kSeed: a.line.seed = Seed(optarg); break;
        case kLog: a.line.logPath = optarg; break;
        case kControl: a.controlPath = optarg; break;
        case kIgnore: a.line.checkSettings = false; break;
        case kPcap: a.line.pcapPath = optarg; break;
        case kPcapSize:
            if (!lncapture::ParseSize(optarg, &a.line.pcapLimits.fileBytes))
                Fail(lnserial::BadValue("capture size", optarg, " (megabytes, or kilobytes with k; 0 for no limit)"));
            break;
        case kPcapFiles: {
            int64_t files = 0;
            if (!lnserial::ParseWhole(optarg, 1, 1000, &files))
                Fail(lnserial::BadValue("capture file count", optarg, " (1..1000)"));
            a.line.pcapLimits.files = static_cast<int>(files);
            break;
        }
        case 'h': std::fputs(kHelp, stdout); std::exit(0);
        case kVersion: std::printf("ln-line %s\n", LN_VERSION); std::exit(0);
        case ':': Fail(lnserial::NeedsValue(argv[optind - 1]));
        default: // an unknown letter is in optopt, an unknown long option only in argv
            Fail(lnserial::UnknownOption(optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]));
        }
    }
    if (argc - optind < 2)
        Fail("give both links: MASTER_LINK SLAVE_LINK (see --help)");
    if (argc - optind > 2)
        Fail(std::string("more than two links given: ") + argv[optind + 2] + " after " + argv[optind] + " and "
             + argv[optind + 1]);
    a.masterLink = argv[optind];
    a.slaveLink = argv[optind + 1];
    if (latencyGiven && a.line.chunk == 0)
        Fail("--latency times the chunks of --chunk; give --chunk too");
    if (Place(a.masterLink) == Place(a.slaveLink))
        Fail("MASTER_LINK and SLAVE_LINK are the same path: " + a.masterLink);
    if (!a.controlPath.empty() && (Place(a.controlPath) == Place(a.masterLink)
                                   || Place(a.controlPath) == Place(a.slaveLink)))
        Fail("--control " + a.controlPath + " is one of the links; give the FIFO a path of its own");
    const std::string capture = lncapture::CapturePathProblem(
        a.line.pcapPath,
        { { "--control", a.controlPath }, { "--log", a.line.logPath }, { "MASTER_LINK", a.masterLink },
          { "SLAVE_LINK", a.slaveLink } },
        {});
    if (!a.line.pcapPath.empty() && !capture.empty())
        Fail(capture);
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
