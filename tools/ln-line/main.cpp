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
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using lnserial::kBadUsage;

// The option handlers write into one instance through pointers, so it must not move while the
// command line is being parsed. An empty controlPath means that no control FIFO is wanted.
struct Args
{
    lnline::LineOptions line;
    std::string controlPath;
    std::string masterLink, slaveLink;
};

// Leaves through std::exit, so destructors of the callers' locals do not run. Since it never
// returns, code after a failed check can rely on the check having held.
[[noreturn]] void Fail(const std::string &message)
{
    std::fprintf(stderr, "ln-line: %s\n", message.c_str());
    std::exit(kBadUsage);
}

using lncapture::ResolvedPlace;

using lnserial::BadValue;
using lnserial::Option;
using lnserial::WholeOption;

// Takes the value unchecked. The empty string returned stands for "no problem"; handlers that do
// check return the text of the complaint instead.
Option Text(const char *name, std::string *out)
{
    return { { name }, true, [=](const std::string &v) {
                *out = v;
                return std::string();
            } };
}

// The handlers keep the pointers passed in here, so the table must not outlive the Args or the
// three flags. Parse() builds it as a temporary inside the one call that uses it.
std::vector<Option> OptionTable(Args *a, bool *latencyGiven, bool *help, bool *version)
{
    // f names a->line.format and not a local, so the handlers that capture it by reference still
    // work after this function has returned.
    lnserial::LineFormat &f = a->line.format;
    return {
        { { "-h", "--help" }, false, [=](const std::string &) { *help = true; return std::string(); }, true },
        { { "--version" }, false, [=](const std::string &) { *version = true; return std::string(); }, true },
        { { "-b" }, true, [&f](const std::string &v) { return lnserial::ParseBaud(v, &f.baud); } },
        { { "-d" }, true, [&f](const std::string &v) { return lnserial::ParseDataBits(v, &f.dataBits); } },
        { { "-P" }, true, [&f](const std::string &v) { return lnserial::ParseParity(v, &f.parity); } },
        { { "-s" }, true, [&f](const std::string &v) { return lnserial::ParseStopBits(v, &f.stopBits); } },
        { { "--echo" }, false, [a](const std::string &) { a->line.echo = true; return std::string(); } },
        { { "--ignore-settings" }, false,
          [a](const std::string &) { a->line.checkSettings = false; return std::string(); } },
        WholeOption("--chunk", 1, 100000000, "chunk", " (bytes, at least 1)",
                    [a](int64_t n) { a->line.chunk = static_cast<int>(n); }),
        WholeOption("--latency", 0, 100000000, "latency", "",
                    [a, latencyGiven](int64_t n) {
                        // 0 is a valid latency, so the value alone cannot tell Parse() whether the
                        // option was given; the flag can.
                        a->line.latencyMs = static_cast<int>(n);
                        *latencyGiven = true;
                    }),
        lnserial::ChanceOption("--noise", &a->line.noise),
        lnserial::ChanceOption("--drop", &a->line.drop),
        WholeOption("--seed", 0, INT64_MAX, "seed", "", [a](int64_t n) { a->line.seed = static_cast<uint64_t>(n); }),
        Text("--log", &a->line.logPath),
        Text("--control", &a->controlPath),
        Text("--pcap", &a->line.pcapPath),
        { { "--pcap-size" }, true, [a](const std::string &v) {
             if (!lncapture::ParseSize(v, &a->line.pcapLimits.fileBytes))
                 return BadValue("capture size", v, " (megabytes, or kilobytes with k; 0 for no limit)");
             return std::string();
         } },
        WholeOption("--pcap-files", 1, 1000, "capture file count", " (1..1000)",
                    [a](int64_t n) { a->line.pcapLimits.files = static_cast<int>(n); }),
    };
}

Args Parse(int argc, char **argv)
{
    Args a;
    bool latencyGiven = false, help = false, version = false;
    std::vector<std::string> links;
    // Every word that is no option is collected and not judged here, so the count can be checked
    // once at the end and a surplus link named in the message.
    const std::string problem = lnserial::ParseCommandLine(argc, argv, OptionTable(&a, &latencyGiven, &help, &version),
                                                           [&links](const std::string &word) {
                                                               links.push_back(word);
                                                               return std::string();
                                                           });
    if (!problem.empty())
        Fail(problem);
    // Looked at before the links are counted, so --help and --version work without any; a problem
    // on the command line still comes first.
    if (help) {
        std::fputs(kHelp, stdout);
        std::exit(0);
    }
    if (version) {
        std::printf("ln-line %s\n", LN_VERSION);
        std::exit(0);
    }
    if (links.size() < 2)
        Fail("give both links: MASTER_LINK SLAVE_LINK (see --help)");
    if (links.size() > 2)
        Fail("more than two links given: " + links[2] + " after " + links[0] + " and " + links[1]);
    a.masterLink = links[0];
    a.slaveLink = links[1];
    // --chunk accepts nothing below 1, so a chunk of 0 means the option was not given.
    if (latencyGiven && a.line.chunk == 0)
        Fail("--latency times the chunks of --chunk; give --chunk too");
    // PtyEnd::open() replaces a symlink it finds at its path, so with one path for both ends the
    // second link would push out the first. The resolved places are compared, not the words as
    // typed.
    if (ResolvedPlace(a.masterLink) == ResolvedPlace(a.slaveLink))
        Fail("MASTER_LINK and SLAVE_LINK are the same path: " + a.masterLink);
    // The FIFO is made before the line starts, and a link never replaces anything but a symlink,
    // so a shared path would fail later with a less helpful message.
    if (!a.controlPath.empty() && (ResolvedPlace(a.controlPath) == ResolvedPlace(a.masterLink)
                                   || ResolvedPlace(a.controlPath) == ResolvedPlace(a.slaveLink)))
        Fail("--control " + a.controlPath + " is one of the links; give the FIFO a path of its own");
    const std::string capture = lncapture::CapturePathProblem(
        a.line.pcapPath,
        { { "--control", a.controlPath }, { "--log", a.line.logPath }, { "MASTER_LINK", a.masterLink },
          { "SLAVE_LINK", a.slaveLink } },
        {});
    // The check above runs even without --pcap; its answer counts only when a capture was asked
    // for.
    if (!a.line.pcapPath.empty() && !capture.empty())
        Fail(capture);
    return a;
}

// Read and write, so the FIFO never reads end-of-file when a writer leaves.
int OpenControl(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symlink is refused here even if it points to a FIFO.
    if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
        Fail(path + ": exists and is no FIFO");
    // A FIFO already there is reused; only a missing one is made, open to its owner alone.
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

// Parser state that outlives a single read, because a command may arrive in pieces over several
// rounds.
struct Commands
{
    std::string pending;
    bool dropping = false;  // inside a line too long to be a command
};

// Does one read and returns; if bytes are left, poll() in Serve() reports the FIFO again at once,
// after another look at the signals.
void ReadCommands(int fd, Commands *c, lnline::LineEmulator &line)
{
    char buffer[kReadPerRound];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A failed read gives -1 and an empty one 0; both skip the loop and leave the pending text as
    // it was.
    for (ssize_t i = 0; i < n; ++i) {
        const char ch = buffer[i];
        if (c->dropping) {
            // The newline that ends an overlong line only ends the dropping; no command is run for
            // it.
            c->dropping = ch != '\n';
            continue;
        }
        if (ch != '\n') {
            c->pending += ch;
            // 256 bytes still pass. The 257th drops the whole line, including what was already
            // gathered, so its tail is never run as a command.
            if (c->pending.size() > kLongestCommand) {
                std::fprintf(stderr, "ln-line: control command longer than %zu bytes dropped\n", kLongestCommand);
                c->pending.clear();
                c->dropping = true;
            }
            continue;
        }
        std::string error;
        // A refused command is only reported; the text is cleared either way, so the next line
        // starts fresh.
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
        // Without --control the descriptor is -1, which poll() ignores, leaving its revents at 0.
        pollfd fds[2] = { { signals, POLLIN, 0 }, { control, POLLIN, 0 } };
        // An interrupted poll leaves nothing to serve, so the round runs through and polls again.
        // Any other failure ends serving, and main() then shuts down as it does after a signal.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // Of the four signals main() blocks, only SIGUSR1 keeps the loop going. Returning
                // here leaves commands still waiting in the FIFO unread.
                if (info.ssi_signo != SIGUSR1)
                    return;
                // SIGUSR1 toggles the cable. Pending signals of one kind merge, so two sent in
                // quick succession may toggle it only once.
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
    // Taken from the open descriptor, so it describes the FIFO we opened whatever the path leads
    // to now. It has to come before the close.
    const bool known = fstat(fd, &ours) == 0;
    close(fd);
    if (lstat(path.c_str(), &there) != 0) {
        std::fprintf(stderr, "ln-line: %s: the control FIFO was deleted while ln-line ran\n", path.c_str());
        return;
    }
    // Device and inode together identify a file, which the name alone does not. If fstat failed,
    // the path is left alone.
    if (known && there.st_dev == ours.st_dev && there.st_ino == ours.st_ino)
        unlink(path.c_str());
    else
        std::fprintf(stderr, "ln-line: %s: no longer its control FIFO, left as it is\n", path.c_str());
}

} // namespace

// The order matters: signals are blocked before any thread starts, the FIFO is opened before the
// line, and the line is stopped before the FIFO is removed.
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
    // Output to a pipe or file is buffered, so without the flush a script waiting for this line
    // would not see it while ln-line serves. It is printed only once start() has succeeded.
    std::fflush(stdout);
    Serve(signals, control, line);
    line.stop();
    if (control >= 0)
        RemoveControl(control, args.controlPath);
    return 0;
}
