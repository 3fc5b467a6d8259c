/*
 * Passes opening and polling on to the simulated wire, turning a failed open into NoDevice.
 */
#include "sim_port.h"

#include <poll.h>

namespace sim {

int SimPort::open(const lnpoll::LineSettings &, lnpoll::OpenError *error, std::string *message)
{
    const int fd = w_->open(message);
    if (fd < 0)
        *error = lnpoll::OpenError::NoDevice;
    return fd;
}

int SimPort::poll(int fd, short events, int64_t timeoutNs, short *revents)
{
    // Output is ready at once, so this costs no virtual time.
    if (events & POLLOUT) {
        *revents = POLLOUT;
        return 1;
    }
    return w_->poll(fd, timeoutNs, revents);
}

}  // namespace sim
