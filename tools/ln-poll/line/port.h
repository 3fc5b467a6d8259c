// What carries the RTU frames: a serial line, or a TCP stream to a serial
// device server. The line's framing and timing work on the descriptor the
// port opens; the port says whether there is a wire under it (character
// timing, the silent interval, echo and RTS belong to a wire only). Every
// wait, read and pause of the line goes through the port too, so that a
// simulator can run the line on a virtual clock; the defaults are the
// system's own calls.
#ifndef LN_POLL_PORT_H
#define LN_POLL_PORT_H

#include "line_settings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace lnpoll {

class Port
{
public:
    virtual ~Port() = default;
    // Opens the device of the settings; the descriptor, non-blocking, or -1
    // with one line in *message.
    virtual int open(const LineSettings &s, OpenError *error, std::string *message) = 0;
    virtual void close(int fd) = 0;
    virtual ssize_t write(int fd, const char *data, size_t size) = 0;
    virtual bool wire() const = 0;

    // ppoll on the one descriptor for at most timeoutNs: its result, with
    // the events that came in *revents.
    virtual int poll(int fd, short events, int64_t timeoutNs, short *revents);
    virtual ssize_t read(int fd, char *buf, size_t size);
    // Waits with nothing to read: a broadcast's turnaround, the wait before
    // a vanished device is tried again.
    virtual void sleep(int64_t ns);
    // Drops what the driver holds unread (tcflush).
    virtual void flushInput(int fd);
    // Returns when what was written has left the line (tcdrain).
    virtual void drainOutput(int fd);
    // Raises or lowers RTS; false when the port has none to drive.
    virtual bool setRts(int fd, bool on);
};

// "tcp://HOST:PORT": RTU over TCP; anything else: a serial device.
bool IsTcpDevice(const std::string &device);
std::unique_ptr<Port> PortFor(const std::string &device);
std::unique_ptr<Port> MakeSerialPort();
std::unique_ptr<Port> MakeTcpPort();

} // namespace lnpoll

#endif
