// ln-sim over TCP: RTU frames to several clients side by side, each request
// framed by its length whatever the segments it came in, and answered to the
// client that sent it. At most kMaxClients are served at once; when all are
// taken, a new client is served by closing one that never asked anything,
// else the one whose last request is oldest: clients that connect and go
// quiet cannot lock the others out, nor take the place of one that polls.
// Replies are never waited for: each client has a bounded queue of them,
// and one that stops reading until it fills is closed, the others served.
#ifndef LN_SIM_TCP_TRANSPORT_H
#define LN_SIM_TCP_TRANSPORT_H

#include "request_framer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lnsim {

class TcpTransport
{
public:
    static constexpr size_t kMaxClients = 16;
    // Reply bytes queued for one client at most.
    static constexpr size_t kOutputBound = 16 * 256;

    // `pause` ends a request of unknown length, `giveUp` an unfinished one.
    TcpTransport(Clock::duration pause, Clock::duration giveUp);
    ~TcpTransport();

    // Port 0 picks a free port; path() then reads "tcp://ADDRESS:PORT".
    bool listen(const std::string &address, int port, std::string *error);
    int port() const { return port_; }
    const std::string &path() const { return path_; }

    using Reply = std::function<bool(const std::vector<uint8_t> &)>;
    struct Handlers
    {
        std::function<void(const std::vector<uint8_t> &request, const Reply &reply)> request;
        std::function<void()> dropped;  // an unfinished request given up
        std::function<void(const std::string &)> event;  // a client came, left, or was closed
    };
    // One round: waits up to `waitMs`, takes new clients, reads each one's
    // bytes and hands every whole request among them over.
    void serve(int waitMs, const Handlers &on);

private:
    struct Client;
    void take(const Handlers &on);
    bool read(Client &client);
    bool flush(Client &client);
    void frame(Client &client, const Handlers &on);

    Clock::duration pause_, giveUp_;
    std::string path_;
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace lnsim

#endif
