// The host's serial line: termios set-up, an exclusive lock, and Modbus RTU
// timing (the silent interval before a request, the end of a reply).
#ifndef LN_POLL_SERIAL_LINE_H
#define LN_POLL_SERIAL_LINE_H

#include <QByteArray>

#include <string>

namespace lnpoll {

struct SerialSettings
{
    std::string device;
    int baud = 19200;
    int dataBits = 8;
    char parity = 'E';  // 'N', 'E' or 'O'
    int stopBits = 1;
    // A pty, and many USB adapters, deliver one frame's bytes in bursts: a
    // silence shorter than this never ends a frame.
    int minGapUs = 2000;
};

enum class OpenError { None, NoDevice, NoPermission, Busy, NotSerial, BadSettings, Other };

// Character timings in microseconds, from the settings.
struct RtuTiming
{
    double charUs = 0;    // one character: start bit, data bits, parity, stop bits
    double silentUs = 0;  // 3.5 characters (1750 us above 19200 baud), at least minGapUs
    double gapUs = 0;     // 1.5 characters (750 us above 19200 baud), at least minGapUs
    static RtuTiming Of(const SerialSettings &s);
};

bool BaudSupported(int baud);

class SerialLine
{
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens and locks the device; on failure fills *message with one line.
    OpenError open(const SerialSettings &settings, std::string *message);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    const RtuTiming &timing() const { return timing_; }

    // Waits until the line has been quiet for the silent interval since the
    // last byte on it, discarding whatever arrives or waits meanwhile (a late
    // reply, noise); for at most maxWaitUs. Returns the bytes discarded.
    int quiet(long maxWaitUs);
    // Hands the whole frame to the line. It does not wait for the frame to
    // leave: the reply timeout and the silence count from when it will have.
    bool send(const QByteArray &frame);
    // Collects one reply into *reply (its capacity is reused): it ends at
    // `expected` bytes (any count when -1) or after the inter-character gap;
    // empty when nothing came within timeoutUs of the end of the frame sent.
    void receive(int expected, long timeoutUs, QByteArray *reply);
    QByteArray receive(int expected, long timeoutUs);
    // Waits until the frame sent has left the line, then us more: a
    // broadcast's turnaround, so slow stations can act on it.
    void turnaround(long us);

private:
    int drain();

    int fd_ = -1;
    RtuTiming timing_;
    long lastBusyUs_ = 0;  // when the line last carried a byte, ours or a station's
    long sentUs_ = 0;      // when the frame sent will have left the line
};

} // namespace lnpoll

#endif
