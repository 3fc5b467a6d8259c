// The serial line's settings as both ends of an RTU line see them: the rate
// and character format, what they cost in time on the wire, and the termios
// set-up that applies them. ln-poll, ln-sim and ln-line all use this one copy,
// so a rate or a format is added in one place.
#ifndef LN_SERIAL_LINE_FORMAT_H
#define LN_SERIAL_LINE_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

namespace lnserial {

struct LineFormat
{
    int baud = 19200;
    int dataBits = 8;
    char parity = 'E';  // 'N', 'E' or 'O'
    int stopBits = 1;

    bool operator==(const LineFormat &o) const
    {
        return baud == o.baud && dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator!=(const LineFormat &o) const { return !(*this == o); }
};

// The rates termios can set here, slowest first.
const std::vector<int> &SupportedBauds();
bool BaudSupported(int baud);
// Empty when the format can be set; otherwise why not, in one phrase.
std::string FormatProblem(const LineFormat &f);

// "19200 8E1".
std::string Describe(const LineFormat &f);
// "8E1", "8N2", "7O1": fills data bits, parity and stop bits.
bool ParseCharacterFormat(const std::string &text, LineFormat *f);
// 'N', 'E' or 'O' for a parity letter in either case, else 0.
char ParityLetter(char c);

// Wire time, in nanoseconds. A character is a start bit, the data bits, the
// parity bit if any and the stop bits.
int BitsPerCharacter(const LineFormat &f);
int64_t CharacterNs(const LineFormat &f);
// The silence that separates frames: 3.5 characters (2.005 ms at 19200 8E1),
// and a fixed 1.75 ms at any rate above 19200 baud.
int64_t FrameSilenceNs(const LineFormat &f);
// The longest pause inside a frame on a real wire: 1.5 characters (859 us at
// 19200 8E1), and a fixed 750 us at any rate above 19200 baud.
int64_t InterCharacterNs(const LineFormat &f);

// Raw mode with the format, no flow control, reads that never block on VMIN.
// A pseudo-terminal that refuses a character size or parity an earlier
// program set keeps its own; a real port must take all of it.
bool ApplyRaw(int fd, const LineFormat &f, std::string *error);
// The format set on a terminal now (a second open of a pty sees what its
// first opener set). False when fd is no terminal.
bool ReadFormat(int fd, LineFormat *f);
bool IsPseudoTerminal(int fd);
// Whether two terminals are set alike: the rate and every format bit the
// terminals keep. A pseudo-terminal on recent kernels keeps no character size
// and no parity enable, but does keep odd/even and the stop bits; ReadFormat
// reports such a pty as 8N1 or 8N2 whatever its opener asked for.
bool SameSettings(int fdA, int fdB);

// 64-bit monotonic time: a panel runs for months, and `long` is 32 bits there.
int64_t MonotonicNs();
// A clock in nanoseconds that runs at the monotonic clock's rate, from any
// start: MonotonicNs in use, an offset copy in tests that cross the points
// where 32-bit counts of microseconds or milliseconds wrap.
typedef int64_t (*ClockNs)();
void SleepNs(int64_t ns);

} // namespace lnserial

#endif
