// RTU over TCP against a device server that misbehaves on the stream: a
// reply split at every byte or trickled, a flood of frames, a connection
// reset in the middle of a reply or half closed, an echo. Values shown valid
// are the controller's; a stop ends every wait.
#include "wire_peer.h"

#include "loopback.h"
#include "modbus_frame.h"
#include "poll_engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

using namespace sweep;

namespace {

const int kHoldingBaseV = 0x0200;

int Byte(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

// The controller's answer to a read of holding registers.
QByteArray ReadAnswer(const QByteArray &request)
{
    const int address = (Byte(request, 2) << 8) | Byte(request, 3);
    const int count = (Byte(request, 4) << 8) | Byte(request, 5);
    QByteArray r;
    r.append(request[0]);
    r.append(char(0x03));
    r.append(static_cast<char>(2 * count));
    for (int i = 0; i < count; ++i) {
        const int v = InitialRegister(address + i);
        r.append(static_cast<char>(v >> 8));
        r.append(static_cast<char>(v & 0xFF));
    }
    return lnserial::WithCrc(r);
}

void SendAll(int fd, const QByteArray &b)
{
    if (!b.isEmpty())
        ::send(fd, b.constData(), static_cast<size_t>(b.size()), MSG_NOSIGNAL);
}

// A device server on a loopback port: each request (8 bytes, the reads and
// the probe the engine sends) goes to `serve` with the connection.
class StreamServer
{
public:
    typedef std::function<bool(int fd, const QByteArray &request, int n)> Serve;  // false: stop serving

    explicit StreamServer(Serve serve) : serve_(std::move(serve))
    {
        listen_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~StreamServer()
    {
        quit_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::string device() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

private:
    void run()
    {
        while (!quit_) {
            pollfd p = { listen_, POLLIN, 0 };
            if (poll(&p, 1, 5) <= 0)
                continue;
            const int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                continue;
            QByteArray in;
            int n = 0;
            bool open = true;
            while (!quit_ && open) {
                pollfd q = { fd, POLLIN, 0 };
                if (poll(&q, 1, 2) <= 0) {
                    open = serve_(fd, QByteArray(), -1);  // idle: a flood keeps sending
                    continue;
                }
                char buf[256];
                const ssize_t got = read(fd, buf, sizeof buf);
                if (got <= 0)
                    break;
                in.append(buf, static_cast<int>(got));
                while (open && in.size() >= 8) {
                    ++requests_;
                    open = serve_(fd, in.left(8), n++);
                    in.remove(0, 8);
                }
            }
            ::close(fd);
        }
    }

    Serve serve_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{ false };
    std::atomic<int> requests_{ 0 };
    std::thread thread_;
};

struct StreamLink
{
    explicit StreamLink(const std::string &device, lnpoll::EchoMode echo = lnpoll::EchoMode::Off,
                        double timeoutS = 0.2, int64_t byteTimeoutUs = 30000)
    {
        lnpoll::EngineConfig c;
        c.library = LN_LIBRARY_PATH;
        c.serial.device = device;
        c.serial.byteTimeoutUs = byteTimeoutUs;
        c.timeoutS = timeoutS;
        c.retries = 1;
        c.echo = echo;
        c.reopenMs = 100000;  // a lost connection stays lost for the test
        engine.reset(new lnpoll::PollEngine(c));
        std::string message;
        EXPECT_TRUE(engine->loadDriver(&message)) << message;
        EXPECT_TRUE(engine->parse("V100:2", false, &v100, &message)) << message;
        EXPECT_TRUE(engine->parse("V300:2", false, &v300, &message)) << message;
        engine->setVariables({ v100, v300 });
        EXPECT_EQ(engine->openLine(&message), lnpoll::OpenError::None) << message;
    }
    std::vector<int> truth(const lnpoll::Variable &v) const
    {
        std::vector<int> out;
        for (int i = 0; i < v.count; ++i)
            out.push_back(InitialRegister(kHoldingBaseV + v.address + i));
        return out;
    }
    // No value shown valid that the controller does not hold.
    void expectNoMisread() const
    {
        for (const lnpoll::Variable *v : { &v100, &v300 }) {
            if (engine->validity(*v).valid) {
                EXPECT_EQ(engine->values(*v), truth(*v)) << v->text;
            }
        }
    }
    std::unique_ptr<lnpoll::PollEngine> engine;
    lnpoll::Variable v100, v300;
};

TEST(StreamFaults, AReplySplitAtEveryByteOrTrickledIsReadWhole)
{
    const int replyLength = 9;
    StreamServer server([&](int fd, const QByteArray &request, int n) {
        if (n < 0)
            return true;
        const QByteArray reply = ReadAnswer(request);
        if (n < replyLength - 1) {
            // Split after byte n + 1, the rest a little later.
            SendAll(fd, reply.left(n + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            SendAll(fd, reply.mid(n + 1));
        } else {
            for (int i = 0; i < reply.size(); ++i) {  // a byte at a time
                SendAll(fd, reply.mid(i, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        return true;
    });
    StreamLink link(server.device());
    for (int i = 0; i < replyLength; ++i) {
        lnpoll::Exchange e;
        ASSERT_TRUE(link.engine->step(&e));
        EXPECT_EQ(e.code, LN_DATACOM_GOOD) << "split " << i << ": " << lnpoll::DescribeOutcome(e);
        link.expectNoMisread();
    }
    EXPECT_TRUE(link.engine->validity(link.v100).valid);
    EXPECT_TRUE(link.engine->validity(link.v300).valid);
}

// Whole frames of another station, without pause, from the connection on.
QByteArray FloodFrame()
{
    return lnserial::WithCrc(QByteArray("\x07\x03\x04\x01\x02\x03\x04", 7));
}

TEST(StreamFaults, AFloodEndsEachExchangeAtItsDeadline)
{
    // Sent without end, blocking while the stream is full: never a pause,
    // until the engine closes the connection.
    StreamServer server([](int fd, const QByteArray &, int) {
        const QByteArray burst = FloodFrame().repeated(2000);
        while (::send(fd, burst.constData(), static_cast<size_t>(burst.size()), MSG_NOSIGNAL) > 0) {
        }
        return false;
    });
    StreamLink link(server.device());
    // Each exchange ends, however the bytes keep coming: bounded, not by time.
    auto stepped = std::async(std::launch::async, [&] {
        lnpoll::Exchange e;
        for (int i = 0; i < 3; ++i)
            link.engine->step(&e);
        return e;
    });
    ASSERT_EQ(stepped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "an exchange never ended";
    const lnpoll::Exchange e = stepped.get();
    EXPECT_NE(e.code, LN_DATACOM_GOOD);
    EXPECT_GT(e.foreign, 0);
    link.expectNoMisread();

}

TEST(StreamFaults, AStopEndsAPassWithinASecondAgainstAFloodOrASilentPeer)
{
  for (bool flood : { true, false }) {
    StreamServer server([flood](int fd, const QByteArray &, int n) {
        if (n < 0)
            return true;  // from the first request on
        const QByteArray burst = FloodFrame().repeated(2000);
        while (flood && ::send(fd, burst.constData(), static_cast<size_t>(burst.size()), MSG_NOSIGNAL) > 0) {
        }
        return !flood;
    });
    // A reply timeout so long that only the stop can end the pass soon.
    StreamLink link(server.device(), lnpoll::EchoMode::Off, 30.0);
    auto scanned = std::async(std::launch::async, [&] { return link.engine->pass(-1); });
    // Stopped while it listens for a reply: once the request came.
    for (int i = 0; i < 5000 && server.requests() == 0; ++i)
        ASSERT_EQ(scanned.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    ASSERT_GT(server.requests(), 0);
    const auto asked = std::chrono::steady_clock::now();
    link.engine->requestStop();
    ASSERT_EQ(scanned.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "a stop did not end the pass";
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    printf("stopped %.1f ms after the stop was asked (%s)\n", ms, flood ? "a flood" : "a silent peer");
  }
}

struct Cut
{
    const char *what;
    int bytesSent;  // of the reply, before the connection ends
    bool reset;     // RST; otherwise a half close (FIN)
};

TEST(StreamFaults, AConnectionLostMidReplyMarksEveryValueNotValidAtOnce)
{
    const Cut cuts[] = {
        { "reset mid-reply", 4, true },
        { "reset before the reply", 0, true },
        { "half-closed mid-reply", 4, false },
        { "half-closed before the reply", 0, false },
    };
    for (const Cut &c : cuts) {
        StreamServer server([&](int fd, const QByteArray &request, int n) {
            if (n < 0)
                return true;
            if (n < 2) {  // a good pass first
                SendAll(fd, ReadAnswer(request));
                return true;
            }
            SendAll(fd, ReadAnswer(request).left(c.bytesSent));
            if (c.reset) {
                linger l = { 1, 0 };
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                return false;
            }
            shutdown(fd, SHUT_WR);
            return true;
        });
        StreamLink link(server.device());
        const lnpoll::PassResult first = link.engine->pass(-1);
        ASSERT_TRUE(first.ok) << c.what;
        ASSERT_TRUE(link.engine->validity(link.v300).valid) << c.what;
        link.engine->pass(-1);
        EXPECT_TRUE(link.engine->deviceGone()) << c.what;
        EXPECT_FALSE(link.engine->linkUp()) << c.what;
        // V300 was read well a moment ago, but the link is gone with it.
        EXPECT_FALSE(link.engine->validity(link.v100).valid) << c.what;
        EXPECT_FALSE(link.engine->validity(link.v300).valid) << c.what;
        EXPECT_EQ(link.engine->counters().outages, 1) << c.what;
    }
}

TEST(StreamFaults, ADeviceServerThatEchoesNeverAcknowledgesAWriteItsControllerIgnored)
{
    // Hands back every request, and answers reads only: a write is never done.
    for (lnpoll::EchoMode mode : { lnpoll::EchoMode::On, lnpoll::EchoMode::Auto }) {
        StreamServer server([](int fd, const QByteArray &request, int n) {
            if (n < 0)
                return true;
            SendAll(fd, request);
            if (Byte(request, 1) == 0x03)
                SendAll(fd, ReadAnswer(request));
            return true;
        });
        StreamLink link(server.device(), mode);
        EXPECT_TRUE(link.engine->echoing()) << "echo " << (mode == lnpoll::EchoMode::On ? "on" : "auto");
        lnpoll::Variable w;
        std::string message;
        ASSERT_TRUE(link.engine->parse("V100=5", true, &w, &message)) << message;
        const int id = link.engine->write(w);
        ASSERT_GE(id, 0);
        link.engine->settle(5000);
        for (const lnpoll::Completion &done : link.engine->takeCompletions())
            EXPECT_NE(done.status, LN_STATUS_COMPLETED) << "a write acknowledged by its own echo";
        link.engine->pass(-1);
        EXPECT_TRUE(link.engine->validity(link.v100).valid);
        link.expectNoMisread();
    }
}

} // namespace
