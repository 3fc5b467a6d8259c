#include "tcp_transport.h"

#include "modbus_rtu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lnsim {

struct TcpTransport::Client
{
    int fd = -1;
    RequestFramer framer;
    // Accepted, or its last whole request: bytes alone keep no place.
    Clock::time_point lastRequest;
    bool asked = false;        // it has sent a whole request
    std::vector<uint8_t> out;  // replies not yet taken by the socket
    bool overflowed = false;   // its replies overran kOutputBound
    Client(Clock::duration pause, Clock::duration giveUp) : framer(pause, giveUp) {}
};

TcpTransport::TcpTransport(Clock::duration pause, Clock::duration giveUp) : pause_(pause), giveUp_(giveUp) {}

TcpTransport::~TcpTransport()
{
    for (const auto &client : clients_)
        close(client->fd);
    if (listenFd_ >= 0)
        close(listenFd_);
}

bool TcpTransport::listen(const std::string &address, int port, std::string *error)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
        *error = "bad TCP address '" + address + "' (a dotted IPv4 address, such as 127.0.0.1)";
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a restarted simulator bind the same port while old connections are still in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof at;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0
        || ::listen(listenFd_, 4) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    // getsockname() has filled in the port actually bound, which differs from `port` when that was
    // 0.
    port_ = ntohs(at.sin_port);
    path_ = "tcp://" + address + ":" + std::to_string(port_);
    return true;
}

void TcpTransport::serve(int waitMs, const Handlers &on)
{
    std::vector<pollfd> p;
    p.push_back({ listenFd_, POLLIN, 0 });
    for (const auto &client : clients_)
        p.push_back({ client->fd, static_cast<short>(POLLIN | (client->out.empty() ? 0 : POLLOUT)), 0 });
    const int ready = poll(p.data(), p.size(), waitMs);
    for (size_t i = clients_.size(); i-- > 0;) {
        Client &client = *clients_[i];
        const short events = ready > 0 ? p[i + 1].revents : 0;
        const bool gone = ((events & POLLOUT) && !flush(client)) || ((events & ~POLLOUT) && !read(client));
        // Also without events: a request of unknown length, once the client paused.
        if (!gone)
            frame(client, on);
        if (gone || client.overflowed) {
            close(client.fd);
            clients_.erase(clients_.begin() + static_cast<long>(i));
            if (on.event)
                on.event(gone ? "client left " + path_ : "client closed: it does not read its replies on " + path_);
        }
    }
    if (ready > 0 && (p[0].revents & POLLIN))
        take(on);
}

// Sends what the socket takes now; false when the client has gone.
bool TcpTransport::flush(Client &client)
{
    while (!client.out.empty()) {
        // send(), not write(): a client gone meanwhile must not raise SIGPIPE.
        const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.out.erase(client.out.begin(), client.out.begin() + n);
    }
    return true;
}
void TcpTransport::take(const Handlers &on)
{
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (clients_.size() >= kMaxClients) {
        auto idlest = std::min_element(clients_.begin(), clients_.end(),
                                       [](const std::unique_ptr<Client> &a, const std::unique_ptr<Client> &b) {
                                           if (a->asked != b->asked)
                                               return !a->asked;
                                           return a->lastRequest < b->lastRequest;
                                       });
        close((*idlest)->fd);
        clients_.erase(idlest);
        if (on.event)
            on.event("client closed: " + std::to_string(kMaxClients) + " clients on " + path_
                     + ", the one silent longest makes room");
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Client> client(new Client(pause_, giveUp_));
    client->fd = fd;
    client->lastRequest = Clock::now();
    clients_.push_back(std::move(client));
    if (on.event)
        on.event("client on " + path_);
}

// False when the client has gone (end of stream or an error).
bool TcpTransport::read(Client &client)
{
    uint8_t buf[lnmodbus::kMaxRtuFrameBytes];
    for (;;) {
        const ssize_t n = recv(client.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            client.framer.add(buf, static_cast<size_t>(n), Clock::now());
            // A client that sends without reading its answers is cut short
            // here rather than held in memory without bound: closed as one
            // that does not read, whether its replies or its requests
            // filled up first.
            if (client.framer.size() > 16 * sizeof buf) {
                client.overflowed = true;
                return true;
            }
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

void TcpTransport::frame(Client &client, const Handlers &on)
{
    Client *c = &client;
    // Queued, never waited for: one client that does not read must not
    // hold up the others.
    const Reply reply = [this, c](const std::vector<uint8_t> &bytes) {
        if (c->overflowed)
            return false;
        if (c->out.size() + bytes.size() > kOutputBound) {
            c->overflowed = true;
            return false;
        }
        c->out.insert(c->out.end(), bytes.begin(), bytes.end());
        return flush(*c);
    };
    std::vector<uint8_t> request;
    long dropped = 0;
    // Bad frames are counted before the request after them is answered.
    const auto countDropped = [&] {
        for (; dropped > 0; --dropped) {
            if (on.dropped)
                on.dropped();
        }
    };
    while (!client.overflowed && client.framer.next(Clock::now(), &request, &dropped)) {
        countDropped();
        client.asked = true;
        client.lastRequest = Clock::now();
        on.request(request, reply);
    }
    countDropped();
}

} // namespace lnsim
