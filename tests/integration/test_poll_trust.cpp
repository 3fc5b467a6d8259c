// ln-poll against a device server that does one wrong thing: what the user
// sees says so. A stop ends it at once even while the peer floods it; the
// status shows the link down at the first request given up; each failure is
// named by its cause.
#include "loopback.h"
#include "modbus_frame.h"
#include "modbus_rtu.h"
#include "process.h"
#include "reply_framer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

int Byte(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b[i]);
}

QByteArray Frame(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int x : bytes)
        b.append(static_cast<char>(x));
    return lnserial::WithCrc(b);
}

// A device server on a loopback port; `answer` gives the bytes for each
// 8-byte request, `idle` what to send while no request waits.
class Peer
{
public:
    typedef std::function<QByteArray(const QByteArray &request)> Answer;
    Peer(Answer answer, bool flood = false) : answer_(std::move(answer)), flood_(flood)
    {
        listen_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer()
    {
        quit_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::string device() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    int accepted() const { return accepted_.load(); }

private:
    void run()
    {
        const QByteArray flood = Frame({ 7, 0x03, 2, 1, 2 }).repeated(50);
        while (!quit_) {
            pollfd p = { listen_, POLLIN, 0 };
            if (poll(&p, 1, 5) <= 0)
                continue;
            const int fd = accept(listen_, nullptr, nullptr);
            ++accepted_;
            QByteArray in;
            while (fd >= 0 && !quit_) {
                pollfd q = { fd, POLLIN, 0 };
                if (flood_) {
                    // Without a pause from the connection on, blocking while
                    // the stream is full, until ln-poll is gone.
                    while (!quit_ && ::send(fd, flood.constData(), static_cast<size_t>(flood.size()), MSG_NOSIGNAL) > 0) {
                    }
                    break;
                }
                const int r = poll(&q, 1, 5);
                if (r <= 0)
                    continue;
                char buf[256];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                in.append(buf, static_cast<int>(n));
                for (;;) {
                    const int length =
                        lnmodbus::RequestLength(reinterpret_cast<const unsigned char *>(in.constData()), in.size());
                    if (length <= 0 || in.size() < length)
                        break;
                    ++requests_;
                    const QByteArray reply = answer_(in.left(length));
                    ::send(fd, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
                    in.remove(0, length);
                }
            }
            if (fd >= 0)
                ::close(fd);
        }
    }

    Answer answer_;
    bool flood_;
    int listen_ = -1, port_ = 0;
    std::atomic<bool> quit_{ false };
    std::atomic<int> requests_{ 0 };
    std::atomic<int> accepted_{ 0 };
    std::thread thread_;
};

QByteArray Silent(const QByteArray &)
{
    return QByteArray();
}

} // namespace

TEST(PollTrust, ASignalEndsItWithinASecondWhileThePeerFloods)
{
    for (int sig : { SIGINT, SIGTERM }) {
        Peer peer(Silent, true);
        // A reply timeout far past the bound: only the signal can end it soon.
        Process poll(LN_POLL_PATH, { peer.device(), "--echo", "off", "-o", "30", "V100" });
        for (int i = 0; i < 20000 && peer.accepted() == 0; ++i)
            ::poll(nullptr, 0, 1);
        ASSERT_GT(peer.accepted(), 0) << poll.err();
        poll.signal(sig);
        EXPECT_GE(poll.wait(1.0), 0) << "still running a second after signal " << sig;
    }
}

TEST(PollTrust, TheLinkShowsDownAtTheFirstRequestGivenUpWithEveryValueMarked)
{
    Peer peer(Silent);
    std::string out, err;
    // Three blocks; the first given up shows the table at once.
    Process::Run(LN_POLL_PATH, { peer.device(), "--echo", "off", "-1", "-o", "0.1", "--retries", "0", "V100", "V300", "V500" },
                 &out, &err);
    const size_t early = out.find("link DOWN  (pass in progress)");
    ASSERT_NE(early, std::string::npos) << out;
    EXPECT_NE(out.find("pass 1", early + 1), std::string::npos) << "and the whole pass after it\n" << out;
    // Every row of the early table is marked.
    const std::string table = out.substr(early, out.find("pass 1", early + 1) - early);
    for (const char *name : { "V100", "V300", "V500" }) {
        const size_t row = table.find(std::string("  ") + name);
        ASSERT_NE(row, std::string::npos) << table;
        // Never read here: shown as no value, which is as not valid as "--".
        const std::string line = table.substr(row, table.find('\n', row) - row);
        EXPECT_TRUE(line.find("--") != std::string::npos || line.find("(no value") != std::string::npos) << table;
    }
    // The exit summary: what a user acts on, on short lines, the rest in --stats.
    EXPECT_NE(err.find("ln-poll: 3 frames sent, 3 errors (100.0%): no reply 3\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ln-poll: 3 requests given up; the link went down 1 time\n"), std::string::npos) << err;
    for (size_t from = 0, end; (end = err.find('\n', from)) != std::string::npos; from = end + 1)
        EXPECT_LE(end - from, 80u) << err.substr(from, end - from);
}

struct Misreply
{
    const char *what;
    std::function<QByteArray(const QByteArray &)> answer;
    const char *variable;  // V100:2 read, or a write
    const char *traced;    // what the trace says of the failure
    const char *cause;     // its name in the summary
};

TEST(PollTrust, TheTraceAndTheSummaryNameTheCauseOfEachFailure)
{
    auto readReply = [](const QByteArray &r, int station, int function) {
        return Frame({ station, function, 4, 0x12, 0x34, 0x56, Byte(r, 0) });
    };
    const Misreply cases[] = {
        { "another station", [&](const QByteArray &r) { return readReply(r, 2, 0x03); }, "V100:2",
          "a frame of another station set aside", "station 1" },
        { "another function", [&](const QByteArray &r) { return readReply(r, 1, 0x04); }, "V100:2",
          "a frame of another function set aside", "function 1" },
        { "a byte count for another length", [](const QByteArray &) { return Frame({ 1, 0x03, 2, 0, 9 }); }, "V100:2",
          "(byte count)", "byte count 1" },
        { "an exception", [](const QByteArray &) { return Frame({ 1, 0x83, 0x02 }); }, "V100:2",
          "exception 02 (illegal data address)", "exception 1" },
        { "a bad CRC", [&](const QByteArray &r) { QByteArray b = readReply(r, 1, 0x03); b[8] = static_cast<char>(b[8] ^ 1); return b; },
          "V100:2", "bad CRC", "CRC 1" },
        { "noise", [](const QByteArray &) { return QByteArray(3, static_cast<char>(0xFF)); }, "V100:2", "noise bytes",
          "noise 1" },
        { "a write acknowledgement of another value", [](const QByteArray &r) {
             QByteArray b = r.left(6);
             b[5] = static_cast<char>(b[5] + 1);
             return lnserial::WithCrc(b);
         }, "V100=5", "write acknowledgement names another address or value", "write echo 1" },
    };
    for (const Misreply &c : cases) {
        Peer peer(c.answer);
        std::string out, err;
        Process::Run(LN_POLL_PATH, { peer.device(), "--echo", "off", "-1", "--trace", "-o", "0.2", "--retries", "0",
                                     c.variable },
                     &out, &err);
        EXPECT_NE(out.find(c.traced), std::string::npos) << c.what << "\n" << out;
        if (std::string(c.traced) != "bad CRC") {
            EXPECT_EQ(out.find("bad CRC"), std::string::npos) << c.what << ": not a CRC failure\n" << out;
        }
        EXPECT_NE(err.find(std::string("1 error (100.0%): ") + c.cause + "\n"), std::string::npos) << c.what << "\n"
                                                                                                   << err;
        // A late reply set aside would be said on a line of its own.
        EXPECT_EQ(err.find(" late repl"), std::string::npos) << c.what << ": no late reply came\n" << err;
    }
}

TEST(PollTrust, ABroadcastIsReportedSentNotDone)
{
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { "--multi", "-1", "V100@0=5", "V0" }, &out, &err), 0) << err;
    EXPECT_NE(out.find("write V100@0=5: sent (broadcast, no acknowledgement)"), std::string::npos) << out;
}
