// A complete host, meant to be copied: polls V0..V3, V100..V103 and M0..M7 of
// station 1 on a serial line, writes V10 = 1234, and prints what it read once
// the write is done and a whole pass of the cyclic blocks has come back good.
// Build it against the installed driver (see CMakeLists.txt beside it):
//     minimal_host [-b BAUD] [-P none|even|odd] [--echo auto|on|off] [--station N] [-v] DEVICE
//
// Its line loop is the part worth keeping in a real host:
//  - a reply ends at its length (5 bytes for an exception reply) or when no
//    byte has come for a byte timeout of tens of milliseconds: a tty hands
//    bytes over in chunks (a USB adapter up to 16 ms apart), so the wire's
//    1.5-character pause cannot be seen from here;
//  - before every request the line must be quiet, and after a failed exchange
//    it must stay quiet for a guard as long as the reply timeout, so that a
//    late or cut reply still coming in never meets the retry;
//  - an adapter that echoes (2-wire RS-485) hands back every request: found
//    out on the first read and dropped before each reply;
//  - a device that goes away (EIO, hang-up: a USB adapter unplugged) is closed
//    and opened again by its path until it is back.
#include <Korlund_LN_Series.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kReplyTimeoutMs = 500;  // for the first byte of a reply
const int kByteTimeoutMs = 50;    // the longest pause inside a reply
const int kGuardMs = kReplyTimeoutMs;
const int kReopenEveryMs = 200;
const int kRunLimitMs = 120000;   // give up the whole run after two minutes
const int kLastStation = 247;     // 248..255 are reserved; 0 is the broadcast address

struct Settings
{
    const char *device = nullptr;
    int baud = 19200;
    char parity = 'E';
    int echo = -1;  // -1 find out, 0 off, 1 on
    int station = 1;
    bool verbose = false;
};

long long NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void SleepMs(int ms)
{
    timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

speed_t SpeedOf(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

// The serial line, with what the loop needs to know about it.
struct Line
{
    Settings settings;
    int fd = -1;
    bool lost = false;     // the device went away: reopen before the next request
    int silenceMs = 2;     // 3.5 characters, rounded up to whole milliseconds
    long long discarded = 0;
    int reopened = 0;
};

bool MeansGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE;
}

// "19200 8E1", from the settings wanted or from what the line holds.
std::string Describe(int baud, int dataBits, char parity, int stopBits)
{
    return std::to_string(baud) + " " + std::to_string(dataBits) + parity + std::to_string(stopBits);
}

std::string Describe(const termios &t)
{
    int baud = 0;
    for (int b : { 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 })
        if (SpeedOf(b) == cfgetospeed(&t))
            baud = b;
    const tcflag_t size = t.c_cflag & CSIZE;
    const int dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    return Describe(baud, dataBits, parity, (t.c_cflag & CSTOPB) ? 2 : 1);
}

// Sets the line and reads the settings back. tcsetattr reports success when
// any of the settings took, so only the read-back shows a line that runs at
// another rate or without its parity bit (a pseudo-terminal drops it): a host
// on it would time every frame wrong, and a controller that checks parity
// would never answer.
bool Configure(int fd, const Settings &s, std::string *why)
{
    termios tio;
    memset(&tio, 0, sizeof tio);
    if (tcgetattr(fd, &tio) != 0) {
        *why = std::string("not a serial line: ") + strerror(errno);
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, SpeedOf(s.baud));
    cfsetospeed(&tio, SpeedOf(s.baud));
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(PARENB | PARODD | CSTOPB);
    if (s.parity != 'N')
        tio.c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
    const std::string wanted = Describe(s.baud, 8, s.parity, 1);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *why = "cannot set " + wanted + ": " + strerror(errno);
        return false;
    }
    termios got;
    if (tcgetattr(fd, &got) != 0) {
        *why = std::string("cannot read the line settings back: ") + strerror(errno);
        return false;
    }
    const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB;
    if (cfgetospeed(&got) != cfgetospeed(&tio) || (got.c_cflag & format) != (tio.c_cflag & format)) {
        *why = "the line did not take " + wanted + ": it runs " + Describe(got);
        if ((tio.c_cflag & PARENB) && !(got.c_cflag & PARENB))
            *why += " (a pseudo-terminal takes no parity bit: -P none)";
        return false;
    }
    return true;
}

// Opens the line with its settings; false, with the reason, when it cannot.
bool Open(Line &line, std::string *why)
{
    const int fd = open(line.settings.device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    if (!Configure(fd, line.settings, why)) {
        close(fd);
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    line.fd = fd;
    line.lost = false;
    // 3.5 characters of 11 bits (10 without parity), rounded up; at least 2.
    const int bits = line.settings.parity == 'N' ? 10 : 11;
    const int tenthsOfBaud = 10 * line.settings.baud;
    line.silenceMs = (35 * bits * 1000 + tenthsOfBaud - 1) / tenthsOfBaud;
    if (line.silenceMs < 2)
        line.silenceMs = 2;
    return true;
}

void MarkLost(Line &line)
{
    if (line.fd >= 0)
        close(line.fd);
    line.fd = -1;
    line.lost = true;
}

// Waits up to ms for input. False on a timeout or a lost device.
bool WaitInput(Line &line, int ms)
{
    if (line.fd < 0)
        return false;
    pollfd p = { line.fd, POLLIN, 0 };
    int r;
    do
        r = poll(&p, 1, ms < 0 ? 0 : ms);
    while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        MarkLost(line);
        return false;
    }
    return r > 0;
}

// Reads at most size bytes that are waiting; 0 when none (or the device went).
int ReadSome(Line &line, char *buf, int size)
{
    const ssize_t n = read(line.fd, buf, static_cast<size_t>(size));
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0 || MeansGone(errno))
        MarkLost(line);  // readable yet empty: the other end is gone
    return 0;
}

// Discards input until none has come for quietMs, for at most limitMs.
void KeepQuiet(Line &line, int quietMs, int limitMs)
{
    const long long end = NowMs() + limitMs;
    char buf[256];
    while (line.fd >= 0 && NowMs() < end) {
        if (!WaitInput(line, quietMs))
            return;
        line.discarded += ReadSome(line, buf, sizeof buf);
    }
}

// One frame: `expected` bytes, or 5 when byte 1 says exception; ends early
// when no byte comes for the byte timeout, or none at all for firstMs. Never
// reads past the frame, so what follows stays for KeepQuiet to discard.
QByteArray ReadFrame(Line &line, int expected, int firstMs)
{
    QByteArray got;
    char buf[256];
    while (line.fd >= 0) {
        int want = expected - got.size();
        if (got.size() >= 2 && (got.at(1) & 0x80))
            want = 5 - got.size();  // station, function | 0x80, code, CRC
        if (want <= 0)
            break;
        if (!WaitInput(line, got.isEmpty() ? firstMs : kByteTimeoutMs))
            break;
        const int n = ReadSome(line, buf, want < int(sizeof buf) ? want : int(sizeof buf));
        got.append(buf, n);
    }
    return got;
}

bool WriteAll(Line &line, const char *data, int size)
{
    int done = 0;
    const long long end = NowMs() + 1000;
    while (done < size && line.fd >= 0 && NowMs() < end) {
        const ssize_t n = write(line.fd, data + done, static_cast<size_t>(size - done));
        if (n > 0) {
            done += static_cast<int>(n);
        } else if (n < 0 && MeansGone(errno)) {
            MarkLost(line);
        } else {
            pollfd p = { line.fd, POLLOUT, 0 };
            poll(&p, 1, 10);
        }
    }
    return done == size;
}

bool IsRead(const QByteArray &frame)
{
    return frame.size() > 1 && (frame.at(1) == 0x01 || frame.at(1) == 0x03);
}

// One exchange on the line: quiet, send, drop the echo, collect the reply.
QByteArray Exchange(Line &line, const Protocol &p, bool failedBefore)
{
    KeepQuiet(line, failedBefore ? kGuardMs : line.silenceMs, 2 * kReplyTimeoutMs + kGuardMs);
    if (line.fd < 0 || !WriteAll(line, p.frame.constData(), p.frameLength))
        return QByteArray();
    const int frameMs = p.frameLength * 11 * 1000 / line.settings.baud + 1;
    if (line.settings.echo < 0 && IsRead(p.frame)) {
        // A read's reply never equals its request, and an adapter that echoes
        // does so even when no controller answers: the first read tells.
        QByteArray back = ReadFrame(line, p.frameLength, frameMs + kReplyTimeoutMs);
        line.settings.echo = back == p.frame ? 1 : 0;
        fprintf(stderr, "minimal_host: the adapter %s\n", line.settings.echo ? "echoes" : "does not echo");
        if (!line.settings.echo) {  // what came is the reply's beginning
            back.append(ReadFrame(line, p.replyLength - back.size(), back.isEmpty() ? 0 : kByteTimeoutMs));
            return back;
        }
    } else if (line.settings.echo != 0) {
        ReadFrame(line, p.frameLength, frameMs + kByteTimeoutMs);  // our own request, handed back
    }
    if (p.replyLength == 0) {
        SleepMs(100);  // a broadcast: let the controllers act on it
        return QByteArray();
    }
    return ReadFrame(line, p.replyLength, frameMs + kReplyTimeoutMs);
}

// What the callback saw, for the loop. It runs on this thread, inside DataCom,
// with no driver lock held.
std::atomic<int> writeStatus(0);  // 0 until the write's callback came
int writeId = -1;

void OnFinished(int, int requestType, int requestId, int status)
{
    if (requestType == 0 && requestId == writeId)
        writeStatus = status;
}

int QueueWrite(int station)
{
    QString area("V");
    QByteArray value;
    value.append(char(1234 & 0xFF));
    value.append(char(1234 >> 8));
    return SetRegisterData(&area, 10, station, &value, 1);
}

bool ParseArguments(int argc, char **argv, Settings *s)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-b" && hasValue) {
            s->baud = atoi(argv[++i]);
            if (SpeedOf(s->baud) == B0)
                return false;
        } else if (a == "-P" && hasValue) {
            const std::string v = argv[++i];
            s->parity = v == "none" ? 'N' : v == "even" ? 'E' : v == "odd" ? 'O' : '?';
            if (s->parity == '?')
                return false;
        } else if (a == "--echo" && hasValue) {
            const std::string v = argv[++i];
            s->echo = v == "auto" ? -1 : v == "on" ? 1 : v == "off" ? 0 : -2;
            if (s->echo == -2)
                return false;
        } else if (a == "--station" && hasValue) {
            char *end = nullptr;
            s->station = static_cast<int>(strtol(argv[++i], &end, 10));
            if (*argv[i] == '\0' || *end != '\0')
                return false;
        } else if (a == "-v") {
            s->verbose = true;
        } else if (a[0] != '-' && !s->device) {
            s->device = argv[i];
        } else {
            return false;
        }
    }
    return s->device != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // the trace line by line, also into a pipe
    Line line;
    if (!ParseArguments(argc, argv, &line.settings)) {
        fprintf(stderr, "usage: minimal_host [-b BAUD] [-P none|even|odd] [--echo auto|on|off] [--station N] [-v] "
                        "DEVICE\n");
        return 2;
    }
    // Station 0 is the broadcast address: the driver sends a read to it, no
    // controller answers, and the silence counts as a good reply. Every pass
    // would be reported good with nothing ever read.
    if (line.settings.station == 0) {
        fprintf(stderr, "minimal_host: station 0 is the broadcast address: a read to it reads nothing and is still "
                        "reported good; give a station from 1 to %d\n", kLastStation);
        return 2;
    }
    if (line.settings.station < 0 || line.settings.station > kLastStation) {
        fprintf(stderr, "minimal_host: bad station %d (1 to %d)\n", line.settings.station, kLastStation);
        return 2;
    }
    std::string why;
    if (!Open(line, &why)) {
        fprintf(stderr, "minimal_host: %s: %s\n", line.settings.device, why.c_str());
        return 2;
    }

    static ComInfo info;  // the driver keeps a pointer to it
    info.maxBlockLength = 32;
    info.defaultStation = line.settings.station;
    info.retryLimit = 2;
    info.writeMode = 2;
    SetComInfo(&info);
    RegistCallBackFuncIntf(OnFinished, 0);

    QList<Keyboard> variables;
    const char *areas[] = { "V", "V", "M" };
    const int addresses[] = { 0, 100, 0 }, lengths[] = { 4, 4, 8 };
    for (int i = 0; i < 3; ++i) {
        Keyboard k = Keyboard();
        k.areaName = areas[i];
        k.address = addresses[i];
        k.length = lengths[i];
        variables.append(k);
    }
    const int blocks = ReCreatReadVarList(variables);

    // A pass has ended when as many cyclic requests have finished (good or
    // given up) as there are blocks: they take their turns in a ring.
    // scanComplete cannot tell: it stays 1 from one good pass to the next.
    int inPass = 0, goodInPass = 0;
    bool passAfterWrite = false, done = false;
    bool failedBefore = false;
    long exchanges = 0, failures = 0;
    const long long end = NowMs() + kRunLimitMs;
    while (!done && NowMs() < end) {
        if (line.fd < 0) {
            std::string failed;
            if (!Open(line, &failed)) {
                if (failed != why)  // once per reason, not every attempt
                    fprintf(stderr, "minimal_host: %s: %s\n", line.settings.device, failed.c_str());
                why = failed;
                SleepMs(kReopenEveryMs);
                continue;
            }
            why.clear();
            ++line.reopened;
            fprintf(stderr, "minimal_host: %s is back\n", line.settings.device);
        }
        Protocol *p = ComCommunication();
        if (!p) {
            SleepMs(10);  // nothing to send now
            continue;
        }
        const bool cyclic = p->var.requestType == 0 && p->var.requestId == -1;
        const QByteArray block = p->var.areaName.toLatin1() + QByteArray::number(p->var.address);
        QByteArray reply = Exchange(line, *p, failedBefore);
        if (line.lost)
            reply.clear();  // the device went away mid-exchange: no reply
        const int r = DataCom(&reply);  // p is no longer valid after this
        ++exchanges;
        failedBefore = r != LN_DATACOM_GOOD;
        failures += r != LN_DATACOM_GOOD;
        if (line.settings.verbose)
            printf("exchange %ld: %s %s, DataCom %d\n", exchanges, cyclic ? "cyclic" : "request", block.constData(), r);
        if (line.lost)
            fprintf(stderr, "minimal_host: %s went away; opening it again\n", line.settings.device);

        // The echo is known after the first read: now the write may go.
        if (writeId < 0 && line.settings.echo >= 0 && QueueWrite(line.settings.station) > 0)
            writeId = 0;  // ids count the SetRegisterData calls that queued, from 0
        // The mirror keeps a given-up write's value until the address is read
        // again; a host that means it writes again.
        if (writeStatus == LN_STATUS_GIVEN_UP) {
            writeStatus = 0;
            if (QueueWrite(line.settings.station) > 0)
                ++writeId;
        }
        if (cyclic && r != LN_DATACOM_RETRY) {
            goodInPass += r == LN_DATACOM_GOOD;
            if (++inPass == blocks) {
                done = passAfterWrite && goodInPass == blocks;
                passAfterWrite = writeStatus == LN_STATUS_COMPLETED;
                inPass = goodInPass = 0;
            }
        }
    }

    QString vArea("V"), mArea("M");
    QByteArray words, high, bits, back;
    GetRegisterData(&vArea, 0, line.settings.station, &words, 4);
    GetRegisterData(&vArea, 100, line.settings.station, &high, 4);
    GetRegisterData(&mArea, 0, line.settings.station, &bits, 8);
    GetRegisterData(&vArea, 10, line.settings.station, &back, 1);
    for (int i = 0; i < 4; ++i)
        printf("V%d = %u\n", i, quint8(words.at(2 * i)) | quint8(words.at(2 * i + 1)) << 8);
    for (int i = 0; i < 4; ++i)
        printf("V%d = %u\n", 100 + i, quint8(high.at(2 * i)) | quint8(high.at(2 * i + 1)) << 8);
    for (int i = 0; i < 8; ++i)
        printf("M%d = %d\n", i, int(bits.at(i)));
    printf("V10 = %u (written)\n", quint8(back.at(0)) | quint8(back.at(1)) << 8);
    fprintf(stderr, "minimal_host: %ld exchanges, %ld failed, %lld stale bytes discarded, reopened %d times\n",
            exchanges, failures, line.discarded, line.reopened);
    if (line.fd >= 0)
        close(line.fd);
    return done ? 0 : 1;
}
