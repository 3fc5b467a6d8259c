#include "pty_end.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lnline {

namespace {

// Only a symlink is ours to replace: a file at the link's path is an error.
bool MakeLink(const std::string &target, const std::string &link, std::string *error)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = link + ": exists and is no symlink";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        *error = link + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Someone may have put a file of their own at the link's path meanwhile:
// only our own symlink, still pointing at our device, goes.
void RemoveOwnLink(const std::string &link, const std::string &target)
{
    char points[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), points, sizeof points - 1);
    if (n < 0)
        return;
    points[n] = 0;
    if (target == points)
        unlink(link.c_str());
}

} // namespace

PtyEnd::~PtyEnd()
{
    close();
}

bool PtyEnd::open(const std::string &link, const lnserial::LineFormat &format, std::string *error)
{
    close();
    int master = -1, slave = -1;
    char name[PATH_MAX];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A fresh pty echoes and edits lines: raw before anyone writes to it.
    if (!lnserial::ApplyRaw(slave, format, error) || !MakeLink(name, link, error)) {
        ::close(master);
        ::close(slave);
        return false;
    }
    fd_ = master;
    heldSlave_ = slave;
    device_ = name;
    link_ = link;
    return true;
}

void PtyEnd::close()
{
    if (fd_ < 0)
        return;
    RemoveOwnLink(link_, device_);
    ::close(heldSlave_);
    ::close(fd_);
    fd_ = heldSlave_ = -1;
    device_.clear();
}

} // namespace lnline
