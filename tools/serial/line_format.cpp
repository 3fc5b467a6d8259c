/*
 * Turns a rate and character format into termios settings and into times on the wire, and reads
 * the settings back from a terminal. One rate table serves validation, setting and reading, so a
 * rate missing from it is refused by ApplyRaw and read back as 0. ApplyRaw checks the format,
 * builds a raw termios and writes it, with a second attempt for pseudo-terminals alone. The timing
 * functions need no descriptor: they work in 64-bit integer nanoseconds from the format.
 */
#include "line_format.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace lnserial {

namespace {

struct BaudEntry
{
    int baud;
    speed_t speed;
};

// Row order matters: SupportedBauds hands the rates out as they stand here, slowest first.
const BaudEntry kBauds[] = {
    { 1200, B1200 }, { 2400, B2400 }, { 4800, B4800 }, { 9600, B9600 }, { 19200, B19200 },
    { 38400, B38400 }, { 57600, B57600 }, { 115200, B115200 }, { 230400, B230400 },
    { 460800, B460800 }, { 921600, B921600 },
};

// Above this rate the frame silence and the inter-character limit are fixed.
const int kFixedTimingAboveBaud = 19200;
const int64_t kFixedFrameSilenceNs = 1750000;
const int64_t kFixedInterCharacterNs = 750000;
const int64_t kNsPerSecond = 1000000000;

// 0 means "not in the table". It is also the value of B0, which hangs up a line when set, so the
// rate must be checked before SetFormat uses this.
speed_t SpeedOf(int baud)
{
    for (const BaudEntry &e : kBauds) {
        if (e.baud == baud)
            return e.speed;
    }
    return 0;
}

int BaudOf(speed_t speed)
{
    for (const BaudEntry &e : kBauds) {
        if (e.speed == speed)
            return e.baud;
    }
    return 0;
}

tcflag_t SizeFlag(int dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

int DataBitsOf(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// Clears every format bit first, since the termios still carries the terminal's earlier settings.
// Even parity is PARENB alone; odd needs PARODD as well. CLOCAL keeps the modem control lines from
// mattering.
void SetFormat(termios *t, const LineFormat &f)
{
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t->c_cflag |= CLOCAL | CREAD | SizeFlag(f.dataBits);
    if (f.parity != 'N')
        t->c_cflag |= PARENB;
    if (f.parity == 'O')
        t->c_cflag |= PARODD;
    if (f.stopBits == 2)
        t->c_cflag |= CSTOPB;
    cfsetispeed(t, SpeedOf(f.baud));
    cfsetospeed(t, SpeedOf(f.baud));
}

// A pty has no wire: it may refuse another character size or parity once a
// program before us set them. Keep its own and apply the rest.
bool KeepHardwareBits(int fd, termios t)
{
    termios now;
    if (tcgetattr(fd, &now) != 0)
        return false;
    // CBAUD is in the mask, so the terminal's present rate bits stay along with its size, parity
    // and stop bits.
    const tcflag_t hardware = CSIZE | PARENB | PARODD | CSTOPB | CBAUD;
    t.c_cflag = (t.c_cflag & ~hardware) | (now.c_cflag & hardware);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

} // namespace

const std::vector<int> &SupportedBauds()
{
    static const std::vector<int> bauds = [] {
        std::vector<int> v;
        for (const BaudEntry &e : kBauds)
            v.push_back(e.baud);
        return v;
    }();
    return bauds;
}

bool BaudSupported(int baud)
{
    return SpeedOf(baud) != 0;
}

std::string FormatProblem(const LineFormat &f)
{
    if (!BaudSupported(f.baud))
        return "unsupported baud rate " + std::to_string(f.baud);
    if (f.dataBits < 5 || f.dataBits > 8)
        return "data bits must be 5 to 8";
    if (f.parity != 'N' && f.parity != 'E' && f.parity != 'O')
        return "parity must be none, even or odd";
    if (f.stopBits != 1 && f.stopBits != 2)
        return "stop bits must be 1 or 2";
    return std::string();
}

std::string Describe(const LineFormat &f)
{
    return std::to_string(f.baud) + " " + std::to_string(f.dataBits) + f.parity + std::to_string(f.stopBits);
}

char ParityLetter(char c)
{
    switch (c) {
    case 'N': case 'n': return 'N';
    case 'E': case 'e': return 'E';
    case 'O': case 'o': return 'O';
    default: return 0;
    }
}

bool ParseCharacterFormat(const std::string &text, LineFormat *f)
{
    // Everything is checked before the first write, so a refused text leaves *f as it was. The
    // rate is never touched.
    if (text.size() != 3 || text[0] < '5' || text[0] > '8')
        return false;
    const char parity = ParityLetter(text[1]);
    if (!parity || (text[2] != '1' && text[2] != '2'))
        return false;
    f->dataBits = text[0] - '0';
    f->parity = parity;
    f->stopBits = text[2] - '0';
    return true;
}

int BitsPerCharacter(const LineFormat &f)
{
    return 1 + f.dataBits + (f.parity == 'N' ? 0 : 1) + f.stopBits;
}

int64_t CharacterNs(const LineFormat &f)
{
    // ReadFormat can give a rate of 0; the default rate stands in, which avoids a division by
    // zero.
    const int baud = f.baud > 0 ? f.baud : LineFormat().baud;
    return BitsPerCharacter(f) * kNsPerSecond / baud;
}

// Characters times a fraction, from the bits: rounding one character
// first would lose up to a nanosecond per character.
static int64_t CharactersNs(const LineFormat &f, int numerator, int denominator)
{
    const int baud = f.baud > 0 ? f.baud : LineFormat().baud;
    // At 19200 8E1, 3.5 characters are 11 * 1000000000 * 7 / 38400 = 2005208 ns; 3.5 times the
    // rounded 572916 would give 2005206.
    return BitsPerCharacter(f) * kNsPerSecond * numerator / (int64_t(baud) * denominator);
}

int64_t FrameSilenceNs(const LineFormat &f)
{
    return f.baud > kFixedTimingAboveBaud ? kFixedFrameSilenceNs : CharactersNs(f, 7, 2);
}

int64_t InterCharacterNs(const LineFormat &f)
{
    return f.baud > kFixedTimingAboveBaud ? kFixedInterCharacterNs : CharactersNs(f, 3, 2);
}

bool ApplyRaw(int fd, const LineFormat &f, std::string *error)
{
    const std::string problem = FormatProblem(f);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        *error = "not a serial device";
        return false;
    }
    cfmakeraw(&t);
    // Must follow cfmakeraw, which itself sets 8 data bits and no parity and would undo the
    // format.
    SetFormat(&t, f);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once, giving 0 bytes when none wait, so callers cannot take
    // 0 alone for a hang-up.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0 && !(IsPseudoTerminal(fd) && KeepHardwareBits(fd, t))) {
        *error = std::string("cannot set line settings: ") + strerror(errno);
        return false;
    }
    return true;
}

bool ReadFormat(int fd, LineFormat *f)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    f->baud = BaudOf(cfgetospeed(&t));
    f->dataBits = DataBitsOf(t.c_cflag);
    // PARODD counts only while PARENB is set: a terminal that keeps PARODD alone reads as 'N'.
    f->parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    f->stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

bool SameSettings(int fdA, int fdB)
{
    termios a, b;
    if (tcgetattr(fdA, &a) != 0 || tcgetattr(fdB, &b) != 0)
        return false;
    const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB;
    // The output rate is the line's: an input rate of 0 means "the same".
    return cfgetospeed(&a) == cfgetospeed(&b) && (a.c_cflag & format) == (b.c_cflag & format);
}

// Unix98 pseudo-terminal slaves (majors 136 to 143).
bool IsPseudoTerminal(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int64_t MonotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before multiplying: in 32 bits the product would overflow after about 2.1 seconds.
    return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

void SleepNs(int64_t ns)
{
    if (ns <= 0)
        return;
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    t.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    // nanosleep writes the time left back into t, so a signal resumes the sleep instead of
    // restarting it.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace lnserial
