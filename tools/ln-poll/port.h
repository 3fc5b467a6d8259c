// What carries the RTU frames: a serial line, or a TCP stream to a serial
// device server. The line's framing and timing work on the descriptor the
// port opens; the port says whether there is a wire under it (character
// timing, the silent interval, echo and RTS belong to a wire only).
#ifndef LN_POLL_PORT_H
#define LN_POLL_PORT_H

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace lnpoll {

struct SerialSettings;
enum class OpenError;

class Port
{
public:
    virtual ~Port() = default;
    // Opens the device of the settings; the descriptor, non-blocking, or -1
    // with one line in *message.
    virtual int open(const SerialSettings &s, OpenError *error, std::string *message) = 0;
    virtual void close(int fd) = 0;
    virtual ssize_t write(int fd, const char *data, size_t size) = 0;
    virtual bool wire() const = 0;
};

// "tcp://HOST:PORT": RTU over TCP; anything else: a serial device.
bool IsTcpDevice(const std::string &device);
std::unique_ptr<Port> PortFor(const std::string &device);
std::unique_ptr<Port> MakeSerialPort();
std::unique_ptr<Port> MakeTcpPort();

} // namespace lnpoll

#endif
