// One end of the emulated line: a pseudo-terminal whose slave device a
// program opens through a symlink. We hold the slave open ourselves, so the
// master side never reads a hang-up while the program closes and reopens it.
#ifndef LN_LINE_PTY_END_H
#define LN_LINE_PTY_END_H

#include "line_format.h"

#include <string>

namespace lnline {

class PtyEnd
{
public:
    PtyEnd() = default;
    ~PtyEnd();
    PtyEnd(const PtyEnd &) = delete;
    PtyEnd &operator=(const PtyEnd &) = delete;

    // A new pty, raw with the format until its opener sets its own, and
    // `link` pointing at its device (replacing an old symlink, never a file).
    bool open(const std::string &link, const lnserial::LineFormat &format, std::string *error);
    // Closes the pty (an opener's descriptor sees a hang-up) and removes the
    // link, if it is still ours: a symlink to this pty.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // The master side: what we read and write.
    int fd() const { return fd_; }
    const std::string &devicePath() const { return device_; }

private:
    int fd_ = -1;
    int heldSlave_ = -1;
    std::string device_;
    std::string link_;
};

} // namespace lnline

#endif
