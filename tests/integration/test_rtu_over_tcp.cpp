// ln-poll with a serial device server's address as its device: RTU frames
// over TCP on the loopback address, a dropped connection taken up again, and
// bad addresses refused in one line. The simulated controller's side of it:
// clients served side by side, requests framed by length however they are
// split, functions it has not refused only with an exception.
#include "ln_sim.h"
#include "process.h"
#include "reply_framer.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::unique_ptr<lnsim::Simulator> ServeTcp(int port, int v7)
{
    std::unique_ptr<lnsim::Simulator> sim(new lnsim::Simulator);
    std::string message;
    if (!sim->listenTcp("127.0.0.1", port, &message)) {
        ADD_FAILURE() << message;
        return nullptr;
    }
    sim->setWord("V", 7, v7);
    return sim;
}

// The CRC from ln-poll's side, not the simulator's own.
QByteArray Frame(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int x : bytes)
        b.append(static_cast<char>(x));
    return lnserial::WithCrc(b);
}

struct Client
{
    int fd = -1;
    explicit Client(int port)
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            ADD_FAILURE() << "connect: " << strerror(errno);
    }
    ~Client() { close(fd); }
    void send(const QByteArray &bytes) const
    {
        ASSERT_EQ(::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
    }
    // Reads until `length` bytes came, or 5 s passed.
    QByteArray read(int length) const
    {
        QByteArray got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < length && std::chrono::steady_clock::now() < until) {
            pollfd p = { fd, POLLIN, 0 };
            char buf[256];
            if (poll(&p, 1, 50) > 0) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<int>(n));
            }
        }
        return got;
    }
    QByteArray ask(const QByteArray &request, int length) const
    {
        send(request);
        return read(length);
    }
};

// Station 1: read V7 (holding register 0x0207), and write V7.
const QByteArray kReadV7 = Frame({ 1, 0x03, 0x02, 0x07, 0, 1 });
QByteArray WriteV7(int v)
{
    return Frame({ 1, 0x06, 0x02, 0x07, v >> 8, v & 0xFF });
}
QByteArray V7Is(int v)
{
    return Frame({ 1, 0x03, 2, v >> 8, v & 0xFF });
}

} // namespace

TEST(RtuOverTcp, ClientsAreServedSideBySideOverOneMemory)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    Client idle(sim->tcpPort());  // connects first and says nothing
    Client a(sim->tcpPort()), b(sim->tcpPort());
    EXPECT_EQ(a.ask(kReadV7, V7Is(77).size()), V7Is(77));
    EXPECT_EQ(b.ask(WriteV7(1234), WriteV7(1234).size()), WriteV7(1234)) << "a write's echo";
    EXPECT_EQ(a.ask(kReadV7, V7Is(1234).size()), V7Is(1234)) << "one memory for all clients";
    EXPECT_EQ(idle.ask(kReadV7, V7Is(1234).size()), V7Is(1234));
    // Two ln-poll hosts at once, beside the idle client.
    Process first(LN_POLL_PATH, { sim->devicePath(), "--json", "-l", "20", "V7" });
    Process second(LN_POLL_PATH, { sim->devicePath(), "--json", "-l", "20", "V7" });
    EXPECT_TRUE(first.waitFor("\"values\":{\"V7\":[1234]},\"valid\":{\"V7\":true}")) << first.err();
    EXPECT_TRUE(second.waitFor("\"values\":{\"V7\":[1234]},\"valid\":{\"V7\":true}")) << second.err();
    first.signal(SIGINT);
    second.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
}

// Sixteen clients that connect and say nothing once locked every later one
// out for good. Now a new client is served by closing the one silent longest.
TEST(RtuOverTcp, ANewClientIsServedWhenIdleOnesHoldEverySlot)
{
    std::atomic<int> came{ 0 };
    lnsim::Options o;
    o.onLineEvent = [&](const std::string &event) {
        if (event.compare(0, 9, "client on") == 0)
            ++came;
    };
    lnsim::Simulator sim(o);
    std::string message;
    ASSERT_TRUE(sim.listenTcp("127.0.0.1", 0, &message)) << message;
    sim.setWord("V", 7, 77);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.emplace_back(new Client(sim.tcpPort()));
        ASSERT_TRUE(WaitUntil([&] { return came == i + 1; })) << "client " << i << " never taken";
    }
    // The first speaks up, so the second is the one silent longest.
    EXPECT_EQ(idle[0]->ask(kReadV7, V7Is(77).size()), V7Is(77));
    Client late(sim.tcpPort());
    EXPECT_EQ(late.ask(kReadV7, V7Is(77).size()), V7Is(77)) << "the seventeenth client is served";
    EXPECT_EQ(idle[1]->read(1), QByteArray()) << "the one silent longest was closed";
    EXPECT_EQ(idle[0]->ask(kReadV7, V7Is(77).size()), V7Is(77)) << "the one that spoke is still served";
    EXPECT_EQ(idle[2]->ask(kReadV7, V7Is(77).size()), V7Is(77));
}

TEST(RtuOverTcp, ARequestIsFramedByItsLengthWhateverTheSegments)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    Client c(sim->tcpPort());
    const QByteArray write = Frame({ 1, 0x10, 0x02, 0x07, 0, 2, 4, 0x01, 0x02, 0x03, 0x04 });
    const QByteArray written = Frame({ 1, 0x10, 0x02, 0x07, 0, 2 });
    // Cut after every byte count a request can be told by: in the station,
    // the function, the quantity, the byte count, the CRC.
    for (int cut : { 1, 2, 6, 7, 10, write.size() - 1 }) {
        c.send(write.left(cut));
        // The rest comes well after the line's silent interval would have
        // ended the frame on a wire.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.send(write.mid(cut));
        EXPECT_EQ(c.read(written.size()), written) << "cut after " << cut << " bytes";
    }
    EXPECT_EQ(sim->word("V", 8), 0x0304);
    c.send(kReadV7.left(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(kReadV7.mid(3) + kReadV7);  // the rest glued to the next request
    EXPECT_EQ(c.read(2 * V7Is(0x0102).size()), V7Is(0x0102) + V7Is(0x0102));
    EXPECT_EQ(sim->stats().badFrames, 0);
}

TEST(RtuOverTcp, FunctionsOutsideTheControllersAreAnsweredWithIllegalFunction)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    Client c(sim->tcpPort());
    // The exception bit set on a function that has it already must not wrap
    // into a data reply (0x83 once came back as 01 03 01 ..).
    for (int function : { 0x02, 0x07, 0x80, 0x81, 0x83, 0x90, 0xFF }) {
        const QByteArray request = Frame({ 1, function, 0x02, 0x07, 0, 1 });
        EXPECT_EQ(c.ask(request, 5).toHex(), Frame({ 1, function | 0x80, 0x01 }).toHex())
            << "function " << std::hex << function;
    }
    EXPECT_EQ(c.ask(kReadV7, V7Is(77).size()), V7Is(77)) << "and the next request is served";
}

TEST(RtuOverTcp, PollsAndWritesLikeASerialLine)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { sim->devicePath(), "-1", "--json", "V7", "M0:8", "V100=5" }, &out, &err), 0)
        << err;
    EXPECT_NE(out.find("{\"write\":\"V100=5\",\"status\":1,\"time\":\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"values\":{\"V7\":[77],\"M0:8\":[0,0,0,0,0,0,0,0]},\"valid\":{\"V7\":true,\"M0:8\":true}"),
              std::string::npos)
        << out;
    EXPECT_EQ(sim->word("V", 100), 5);
    EXPECT_EQ(err.find("echo"), std::string::npos) << "a stream has no echo to find out\n" << err;
}

// A device server rarely echoes, and the probe costs a whole reply timeout
// before the first read: it goes out only when asked, and then says the wait.
TEST(RtuOverTcp, TheEchoProbeGoesOutOnlyWhenAsked)
{
    const struct
    {
        std::vector<std::string> echo;
        long requests;  // one read of V7, and the probe
        bool said;
    } cases[] = { { {}, 1, false }, { { "--echo", "off" }, 1, false }, { { "--echo", "auto" }, 2, true } };
    for (const auto &c : cases) {
        std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
        ASSERT_TRUE(sim);
        std::vector<std::string> args = { sim->devicePath(), "-1", "-o", "0.2", "V7" };
        args.insert(args.end(), c.echo.begin(), c.echo.end());
        const std::string what = c.echo.empty() ? "no --echo" : c.echo[0] + " " + c.echo[1];
        std::string out, err;
        ASSERT_EQ(Process::Run(LN_POLL_PATH, args, &out, &err), 0) << what << "\n" << err;
        EXPECT_EQ(sim->stats().requests, c.requests) << what;
        EXPECT_EQ(err.find("up to 0.2 s (-o) before the first read") != std::string::npos, c.said) << what << "\n"
                                                                                                   << err;
    }
}

TEST(RtuOverTcp, ADroppedConnectionIsTakenUpAgain)
{
    std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 77);
    ASSERT_TRUE(sim);
    const int port = sim->tcpPort();
    Process poll(LN_POLL_PATH, { sim->devicePath(), "--json", "-l", "50", "-o", "0.3", "--retries", "0", "V7" });
    ASSERT_TRUE(poll.waitFor("\"values\":{\"V7\":[77]},\"valid\":{\"V7\":true}")) << poll.out() << poll.err();
    sim.reset();  // the device server goes away, and the connection with it
    ASSERT_TRUE(poll.waitFor("\"valid\":{\"V7\":false}")) << poll.out() << poll.err();
    sim = ServeTcp(port, 88);
    ASSERT_TRUE(sim);
    ASSERT_TRUE(poll.waitFor("\"values\":{\"V7\":[88]},\"valid\":{\"V7\":true}")) << poll.out() << poll.err();
    poll.signal(SIGINT);
    EXPECT_EQ(poll.wait(), 0);
    EXPECT_NE(poll.err().find("went away"), std::string::npos) << poll.err();
    EXPECT_NE(poll.err().find("is back"), std::string::npos) << poll.err();
}

TEST(RtuOverTcp, BadAddressesGetOneLineAndStatusTwo)
{
    // A port nobody listens on: one taken and let go.
    int closedPort;
    {
        std::unique_ptr<lnsim::Simulator> sim = ServeTcp(0, 0);
        ASSERT_TRUE(sim);
        closedPort = sim->tcpPort();
    }
    struct Case
    {
        std::string device;
        const char *needle;
    };
    const Case cases[] = {
        { "tcp://127.0.0.1", "bad TCP device" },
        { "tcp://:502", "bad TCP device" },
        { "tcp://127.0.0.1:0", "bad TCP device" },
        { "tcp://127.0.0.1:65536", "bad TCP device" },
        { "tcp://127.0.0.1:50x", "bad TCP device" },
        { "tcp://127.0.0.1:" + std::to_string(closedPort), "cannot connect" },
    };
    for (const Case &c : cases) {
        std::string out, err;
        EXPECT_EQ(Process::Run(LN_POLL_PATH, { c.device, "V7" }, &out, &err), 2) << c.device << "\n" << err;
        EXPECT_TRUE(out.empty()) << c.device << "\n" << out;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.device << "\n" << err;
        EXPECT_NE(err.find(c.needle), std::string::npos) << c.device << "\n" << err;
    }
}
