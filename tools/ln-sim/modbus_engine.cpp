/*
 * Answers Modbus RTU requests by running libmodbus over a socket pair in place of a serial port.
 * setUp() must succeed before answer(), which writes one request into our end, lets libmodbus read
 * and check it at the other, then collects what it wrote back.
 */
#include "modbus_engine.h"

#include "modbus_rtu.h"

#include <modbus.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lnsim {

namespace {

void Drain(int fd)
{
    uint8_t junk[512];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

ModbusEngine::~ModbusEngine()
{
    if (ctx_)
        modbus_free(ctx_);  // its socket is pair_[1], closed below
    for (int fd : pair_) {
        if (fd >= 0)
            close(fd);
    }
}

bool ModbusEngine::setUp(int baud, std::string *error)
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    fcntl(pair_[0], F_SETFL, O_NONBLOCK);
    ctx_ = modbus_new_rtu("/dev/null", baud, 'E', 8, 1);
    if (!ctx_) {
        *error = "modbus_new_rtu failed";
        return false;
    }
    modbus_set_socket(ctx_, pair_[1]);
    // The whole request is in the socket before libmodbus reads it, so a gap of 5 ms means the
    // frame is too short, and answer() need not wait longer to refuse it.
    modbus_set_byte_timeout(ctx_, 0, 5000);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    return true;
}

ModbusEngine::Outcome ModbusEngine::answer(const std::vector<uint8_t> &request, const std::vector<int> &stations,
                                           int exception, MemoryModel &memory, std::vector<uint8_t> *reply)
{
    reply->clear();
    const int station = request[0];
    // modbus_receive() ignores requests for other stations, so the context takes on the address of
    // each request.
    modbus_set_slave(ctx_, station);
    if (send(pair_[0], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return Outcome::Lost;
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    const int length = modbus_receive(ctx_, req);
    // Bytes libmodbus left unread would otherwise be read as the start of the next request.
    Drain(pair_[1]);
    if (length <= 0)
        return Outcome::Refused;
    if (station == lnmodbus::kBroadcastStation) {
        // No station replies to a broadcast, so an exception just leaves the memory as it was.
        if (!exception)
            memory.with(stations, [&](modbus_mapping_t *map) { modbus_reply(ctx_, req, length, map); });
    } else if (exception) {
        modbus_reply_exception(ctx_, req, static_cast<unsigned>(exception));
    } else {
        memory.with(stations, [&](modbus_mapping_t *map) { modbus_reply(ctx_, req, length, map); });
    }
    uint8_t buf[512];
    ssize_t n;
    while ((n = recv(pair_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        reply->insert(reply->end(), buf, buf + n);
    return Outcome::Done;
}

} // namespace lnsim
