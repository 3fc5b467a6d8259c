// ln-sim's serial line: the master side of a pseudo-terminal it made, or a
// serial device it opened by its path; how bytes are read from it and
// written to it, and how it is lost (unplugged, the far end of a pty closed)
// and taken back.
#ifndef LN_SIM_SERIAL_TRANSPORT_H
#define LN_SIM_SERIAL_TRANSPORT_H

#include "line_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lnsim {

class SerialTransport
{
public:
    ~SerialTransport();

    // Creates a pseudo-terminal pair; the host opens path(). holdSlave keeps
    // the slave side open too, so the line never goes away while a host
    // closes and reopens it.
    bool openPty(bool holdSlave, std::string *error);
    bool openDevice(const std::string &path, const lnserial::LineFormat &format, std::string *error);
    const std::string &path() const { return path_; }
    bool isDevice() const { return device_; }

    enum class Read { Nothing, Bytes, Gone };
    // Waits up to `waitMs` for bytes and appends all that are there.
    Read read(int waitMs, std::vector<uint8_t> *bytes);
    // False when the line went away meanwhile (the next read finds out).
    bool write(const std::vector<uint8_t> &bytes);

    // The line went away: a device is closed, to be opened again by its
    // path; a pty master stays ours and comes back when a host opens it.
    void lose();
    // True once the line is back; looks at once, without waiting.
    bool takeBack();

private:
    bool configure(int fd, std::string *error) const;

    std::string path_;
    bool device_ = false;
    lnserial::LineFormat format_;
    int fd_ = -1;
    int slaveFd_ = -1;  // held open so the master never reads EIO while the host reconnects
};

} // namespace lnsim

#endif
