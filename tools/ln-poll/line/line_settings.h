// What a line is opened with: the device (a serial device, or tcp://HOST:PORT
// for RTU over TCP), its character format and the host's waits; and why an
// open can fail.
#ifndef LN_POLL_LINE_SETTINGS_H
#define LN_POLL_LINE_SETTINGS_H

#include "line_format.h"

#include <cstdint>
#include <string>

namespace lnpoll {

// USB adapters hold received bytes up to their latency timer (16 ms on
// common ones) and hand them over in chunks; a reply still short of its
// length is not cut by a pause up to this long. A good reply ends at its
// length, so this costs only replies that come short.
const int64_t kDefaultByteTimeoutUs = 50000;

struct LineSettings
{
    std::string device;
    lnserial::LineFormat format;  // rate and character format; a TCP device has none
    int64_t byteTimeoutUs = kDefaultByteTimeoutUs;  // longest pause inside a reply
    bool rs485 = false;          // the kernel drives RTS while sending (TIOCSRS485)
    int rs485BeforeMs = 0;       // RTS delays before and after sending, in RS-485 mode
    int rs485AfterMs = 0;
    bool rts = false;            // RTS raised by hand around each frame
    int connectTimeoutMs = 3000; // RTU over TCP: the longest wait for a connection
};

enum class OpenError { None, NoDevice, NoPermission, Busy, NotSerial, BadSettings, Unsupported, Other };

} // namespace lnpoll

#endif
