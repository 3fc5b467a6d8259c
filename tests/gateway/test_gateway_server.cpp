// The server's own bookkeeping, driven in-process over the fake controller
// on a clock of the test's own: what a client has waiting, which waiting
// request keeps another client's read from the mirror, and when a client is
// idle. Clients are raw loopback sockets; every wait is on a condition.
#include "fake_backend.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const int64_t kSecondNs = 1000000000;

void PutWord(Bytes *b, int value)
{
    b->push_back(static_cast<uint8_t>(value >> 8));
    b->push_back(static_cast<uint8_t>(value));
}

// Read holding registers: an MBAP frame, its fields written out by hand.
Bytes ReadRegisters(int transaction, int address, int count)
{
    Bytes b;
    PutWord(&b, transaction);
    PutWord(&b, 0);  // protocol
    PutWord(&b, 6);  // what follows: unit and PDU
    b.push_back(1);  // unit
    b.push_back(0x03);
    PutWord(&b, address);
    PutWord(&b, count);
    return b;
}

class Bench
{
public:
    explicit Bench(std::function<void(lngateway::ServerConfig &)> tune = nullptr)
    {
        lngateway::ServerConfig config;
        config.port = 0;
        config.idleNs = 10 * kSecondNs;
        if (tune)
            tune(config);
        server.reset(new lngateway::Server(config, &backend));
        std::string message;
        opened = server->open(&message);
        EXPECT_TRUE(opened) << message;
    }
    ~Bench()
    {
        for (int fd : clients_)
            ::close(fd);
    }

    int connect()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server->port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients_.push_back(fd);
        const size_t before = server->stats().clients.size();
        EXPECT_TRUE(until([&] { return server->stats().clients.size() > before; }));
        return fd;
    }
    static void send(int fd, const Bytes &b)
    {
        ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }

    // Runs the server's turns at the bench's clock until `done`; false if it
    // never comes within a bound of real time, however slow the machine.
    bool until(const std::function<bool()> &done)
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<pollfd> fds;
        while (!done()) {
            if (std::chrono::steady_clock::now() > bound)
                return false;
            server->descriptors(&fds);
            ::poll(fds.data(), fds.size(), 10);
            server->service(nowNs);
        }
        return true;
    }
    // The next reply on `fd`: its PDU, function first.
    Bytes reply(int fd)
    {
        Bytes got;
        const bool whole = until([&] {
            uint8_t buf[300];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= 7 && got.size() >= size_t(6 + ((got[4] << 8) | got[5]));
        });
        EXPECT_TRUE(whole) << "no whole reply";
        return whole ? Bytes(got.begin() + 7, got.end()) : Bytes();
    }
    // The figures of the client that connected `n`-th and is still there.
    lngateway::ClientStats client(size_t n) const
    {
        const std::vector<lngateway::ClientStats> c = server->stats().clients;
        return n < c.size() ? c[n] : lngateway::ClientStats();
    }
    // Once the server has taken the client's last request: whether it went
    // to the backend (or was answered with an exception).
    bool queues(size_t n, size_t requests)
    {
        EXPECT_TRUE(until([&] { return client(n).requests == int64_t(requests); }));
        return client(n).exceptions == 0 && !backend.queued().empty();
    }
    bool closedByServer(int fd)
    {
        return until([&] {
            uint8_t b;
            return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
        });
    }

    FakeBackend backend;
    std::unique_ptr<lngateway::Server> server;
    int64_t nowNs = kSecondNs;
    bool opened = false;

private:
    std::vector<int> clients_;
};

const Bytes kValue42 = { 0x03, 0x02, 0x00, 0x2A };  // one register, 42

}  // namespace

// Each one-shot read the backend finishes frees its place among the
// client's waiting requests: more reads in a row than the bound all go
// through, and once none waits the client can be idle again.
TEST(GatewayServer, AClientsFinishedReadsFreeTheirPlaces)
{
    Bench b([](lngateway::ServerConfig &c) { c.maxWaitingPerClient = 2; });
    ASSERT_TRUE(b.opened);
    b.backend.set(1, AREA_V, 300, { 42 });
    const int client = b.connect();
    for (int i = 0; i < 5; ++i) {
        Bench::send(client, ReadRegisters(i, 0x0200 + 300, 1));
        ASSERT_TRUE(b.queues(0, size_t(i + 1))) << "read " << i << " refused";
        ASSERT_TRUE(b.backend.finish(b.backend.queued().front().id, true));
        EXPECT_EQ(b.reply(client), kValue42) << "read " << i;
    }
    b.nowNs += 11 * kSecondNs;
    EXPECT_TRUE(b.closedByServer(client)) << "nothing waits: the client is idle";
    EXPECT_EQ(b.server->stats().idleClosed, 1);
}

// A client's one-shot read that waits is no write: another client reading
// the same range unpolled is queued too, and both get the values.
TEST(GatewayServer, AWaitingReadKeepsNobodyElsesReadOut)
{
    Bench b;
    ASSERT_TRUE(b.opened);
    b.backend.set(1, AREA_V, 300, { 42 });
    const int first = b.connect(), second = b.connect();
    Bench::send(first, ReadRegisters(1, 0x0200 + 300, 1));
    ASSERT_TRUE(b.queues(0, 1));
    Bench::send(second, ReadRegisters(2, 0x0200 + 300, 1));
    ASSERT_TRUE(b.queues(1, 1)) << "the second read was refused";
    ASSERT_EQ(b.backend.queued().size(), 2u);
    for (const FakeBackend::Queued &q : b.backend.queued())
        b.backend.finish(q.id, true);
    EXPECT_EQ(b.reply(first), kValue42);
    EXPECT_EQ(b.reply(second), kValue42);
}

// A frame trickling in byte by byte is a client at work while the frame
// comes within the idle time: it is answered. Only whole requests keep a
// client, though, so one that trickles a byte now and then to hold its
// place is closed once the idle time has passed without a whole request.
TEST(GatewayServer, AFrameSentSlowlyIsAnsweredWithinTheIdleTimeAndNotPastIt)
{
    Bench b([](lngateway::ServerConfig &c) { c.idleNs = kSecondNs; });
    ASSERT_TRUE(b.opened);
    b.backend.set(1, AREA_V, 0, { 42 });
    b.backend.poll(1, AREA_V, 0, 1);
    const Bytes frame = ReadRegisters(7, 0x0200, 1);
    const int client = b.connect();
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        Bench::send(client, Bytes{ frame[i] });
        ASSERT_TRUE(b.until([&] { return b.client(0).bytesIn == int64_t(i + 1); }));
        b.nowNs += kSecondNs / 20;  // 0.55 s in all
        b.server->service(b.nowNs);
        ASSERT_EQ(b.server->stats().idleClosed, 0) << "closed after byte " << i + 1;
    }
    Bench::send(client, Bytes{ frame.back() });
    EXPECT_EQ(b.reply(client), kValue42);

    // The next frame, one byte every 0.6 s: the idle time passes between
    // whole requests, and the client is closed before its frame is whole.
    for (size_t i = 0; i + 1 < frame.size() && b.server->stats().idleClosed == 0; ++i) {
        Bench::send(client, Bytes{ frame[i] });
        b.nowNs += kSecondNs * 6 / 10;
        b.server->service(b.nowNs);
    }
    EXPECT_EQ(b.server->stats().idleClosed, 1);
}
