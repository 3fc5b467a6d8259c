// ln-sim over TCP under clients that misbehave: a stream of new connections
// must not take the place of a client that polls, and a client that never
// reads its replies must not hold up the others.
#include "ln_sim.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Station 1, read V7 (holding register 0x0207), and its reply with 77, with
// their CRCs worked out apart from the simulator.
const std::vector<uint8_t> kReadV7 = { 0x01, 0x03, 0x02, 0x07, 0x00, 0x01, 0x34, 0x73 };
// Read V0..V124: a reply of 255 bytes.
const std::vector<uint8_t> kReadV125 = { 0x01, 0x03, 0x02, 0x00, 0x00, 0x7D, 0x84, 0x53 };
const size_t kV7ReplyBytes = 7;

int Connect(int port, int receiveBuffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
        ADD_FAILURE() << "connect: " << strerror(errno);
    return fd;
}

// Sends the request and reads its reply; empty when the connection closed.
std::vector<uint8_t> Ask(int fd, const std::vector<uint8_t> &request, size_t replyBytes)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::vector<uint8_t> got;
    WaitUntil([&] {
        pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 10) <= 0)
            return false;
        uint8_t buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return true;
        got.insert(got.end(), buf, buf + n);
        return got.size() >= replyBytes;
    });
    return got;
}

struct Events
{
    std::mutex lock;
    std::vector<std::string> lines;
    int count(const std::string &start)
    {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const std::string &l : lines)
            n += l.compare(0, start.size(), start) == 0;
        return n;
    }
};

std::unique_ptr<lnsim::Simulator> Listen(Events *events)
{
    lnsim::Options o;
    o.live = false;
    o.onLineEvent = [events](const std::string &line) {
        std::lock_guard<std::mutex> hold(events->lock);
        events->lines.push_back(line);
    };
    std::unique_ptr<lnsim::Simulator> sim(new lnsim::Simulator(o));
    std::string message;
    EXPECT_TRUE(sim->listenTcp("127.0.0.1", 0, &message)) << message;
    sim->setWord("V", 7, 77);
    return sim;
}

}  // namespace

TEST(SimTcpClients, NewConnectionsNeverTakeThePlaceOfAClientThatPolls)
{
    Events events;
    std::unique_ptr<lnsim::Simulator> sim = Listen(&events);
    const int poller = Connect(sim->tcpPort());
    ASSERT_TRUE(WaitUntil([&] { return events.count("client on") == 1; }));
    const std::vector<uint8_t> good = Ask(poller, kReadV7, kV7ReplyBytes);
    ASSERT_EQ(kV7ReplyBytes, good.size());
    // Three times the places, each newcomer silent; the poller asked before all of them.
    std::vector<int> newcomers;
    for (int i = 0; i < 3 * 16; ++i) {
        newcomers.push_back(Connect(sim->tcpPort()));
        ASSERT_TRUE(WaitUntil([&] { return events.count("client on") == i + 2; })) << i;
    }
    EXPECT_EQ(good, Ask(poller, kReadV7, kV7ReplyBytes)) << "the poller was closed";
    EXPECT_EQ(good, Ask(newcomers.back(), kReadV7, kV7ReplyBytes));
    for (int fd : newcomers)
        close(fd);
    close(poller);
}

TEST(SimTcpClients, AClientThatNeverReadsIsClosedAndTheOthersServed)
{
    Events events;
    std::unique_ptr<lnsim::Simulator> sim = Listen(&events);
    const int hog = Connect(sim->tcpPort(), 4096);
    const int other = Connect(sim->tcpPort());
    ASSERT_TRUE(WaitUntil([&] { return events.count("client on") == 2; }));
    std::vector<uint8_t> batch;
    for (int i = 0; i < 32; ++i)
        batch.insert(batch.end(), kReadV125.begin(), kReadV125.end());
    // Requests in batches the simulator takes whole, their replies never read.
    ASSERT_TRUE(WaitUntil([&] {
        send(hog, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return events.count("client closed: it does not read") == 1;
    }));
    // The other was served all along, and is still.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(kV7ReplyBytes, Ask(other, kReadV7, kV7ReplyBytes).size()) << i;
    close(hog);
    close(other);
}
