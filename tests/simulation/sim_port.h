// The port the engine is handed: its calls go to the simulated wire.
#ifndef LN_SIMULATION_SIM_PORT_H
#define LN_SIMULATION_SIM_PORT_H

#include "wire.h"

#include "port.h"

namespace sim {

// Borrows the Wire, which must outlive the port: the engine is handed ownership of the port alone.
// Descriptors, pending input and faults live in the Wire, so ports made one after another see the
// same line.
class SimPort : public lnpoll::Port
{
public:
    explicit SimPort(Wire *w) : w_(w) { }
    int open(const lnpoll::LineSettings &, lnpoll::OpenError *error, std::string *message) override;
    void close(int fd) override { w_->close(fd); }
    ssize_t write(int fd, const char *data, size_t size) override { return w_->write(fd, data, size); }
    bool wire() const override { return w_->serial(); }
    int poll(int fd, short events, int64_t timeoutNs, short *revents) override;
    ssize_t read(int fd, char *buf, size_t size) override { return w_->read(fd, buf, size); }
    void sleep(int64_t ns) override { w_->sleep(ns); }
    void flushInput(int fd) override { w_->flushInput(fd); }
    void drainOutput(int fd) override { w_->drainOutput(fd); }
    // Reports success without telling the wire, so switching RTS takes no virtual time.
    bool setRts(int, bool) override { return true; }

private:
    Wire *w_;
};

}  // namespace sim

#endif
