// ln-poll's serial line against a far end the test plays on the other side
// of a pseudo-terminal pair: the silence before a request, the reply timeout,
// chunked replies, late replies, echo and a device that goes away. The
// line's clock starts just before a point where 32-bit counts of time wrap,
// so every wait crosses it.
#include "frames.h"
#include "poll_engine.h"
#include "reply_framer.h"
#include "rtu_line.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <pty.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using lnpoll::ReplyOutcome;
using lnpoll::RtuLine;
using lnserial::WithCrc;
using lnserial::MonotonicNs;

namespace {

const int64_t kMs = 1000000;

struct WrapPoint
{
    const char *name;
    int64_t ns;
};

const WrapPoint kWrapPoints[] = {
    { "2^31 microseconds", (int64_t(1) << 31) * 1000 },
    { "2^32 microseconds", (int64_t(1) << 32) * 1000 },
    { "2^31 milliseconds", (int64_t(1) << 31) * kMs },
};

void PrintTo(const WrapPoint &p, std::ostream *out)
{
    *out << p.name;
}

std::atomic<int64_t> gOffset{ 0 };

int64_t ShiftedClock()
{
    return MonotonicNs() + gOffset.load();
}

const QByteArray kWrite = WithCrc(Bytes({ 1, 0x06, 0x02, 0x0A, 0, 5 }));

// The other end of the line: whatever a request brings, `answer` writes back.
class FarEnd
{
public:
    typedef std::function<void(int fd, const QByteArray &request)> Answer;

    explicit FarEnd(int fd) : fd_(fd) {}
    // How the far end answers from now on (nothing: it stays silent).
    void respond(Answer answer)
    {
        std::lock_guard<std::mutex> lock(lock_);
        answer_ = std::move(answer);
    }
    ~FarEnd() { halt(); }
    void run()
    {
        thread_ = std::thread([this] { serve(); });
    }
    void halt()
    {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void serve()
    {
        QByteArray request;
        while (!quit_) {
            pollfd p = { fd_, POLLIN, 0 };
            const int r = poll(&p, 1, 5);
            if (r > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0)
                    request.append(buf, static_cast<int>(n));
                continue;
            }
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(lock_);
                answer = answer_;
            }
            if (!request.isEmpty() && answer)
                answer(fd_, request);
            request.clear();
        }
    }

    int fd_;
    std::mutex lock_;
    Answer answer_;
    std::atomic<bool> quit_{ false };
    std::thread thread_;
};

void Put(int fd, const QByteArray &bytes)
{
    ASSERT_EQ(write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
}

class LineAcrossAWrap : public ::testing::TestWithParam<WrapPoint>
{
protected:
    void SetUp() override
    {
        char name[64];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        settings.device = name;
        line.setClock(ShiftedClock);
    }
    void TearDown() override
    {
        far.reset();
        line.close();
        if (master_ >= 0)
            close(master_);
        close(slave_);
    }
    // Opens the line with its clock `leadMs` short of the wrap point.
    void open(int baud, int64_t leadMs)
    {
        settings.format.baud = baud;
        gOffset = GetParam().ns - leadMs * kMs - MonotonicNs();
        std::string message;
        ASSERT_EQ(line.open(settings, &message), lnpoll::OpenError::None) << message;
        far.reset(new FarEnd(master_));
    }
    int64_t now() const { return ShiftedClock(); }
    void closeFarEnd()
    {
        far.reset();
        close(master_);
        master_ = -1;
    }

    lnpoll::LineSettings settings;
    RtuLine line;
    std::unique_ptr<FarEnd> far;
    int master_ = -1, slave_ = -1;
};

} // namespace

TEST_P(LineAcrossAWrap, ARequestWaitsThreeAndAHalfCharactersAfterTheLastByte)
{
    for (int baud : { 9600, 115200 }) {
        open(baud, 3);
        Put(master_, Bytes({ 0x55, 0xAA }));  // noise just before the request
        const int64_t noiseAt = now();
        EXPECT_EQ(line.quiet(1000000), 2);
        EXPECT_GE(now() - noiseAt, line.timing().silenceNs) << baud;
        // The frame sent is the last byte on the line: from its end, again.
        const int64_t sentAt = now();  // before: the line counts from inside send
        ASSERT_TRUE(line.send(kRead));
        EXPECT_EQ(line.quiet(1000000), 0);
        EXPECT_GE(now() - sentAt, kRead.size() * line.timing().charNs + line.timing().silenceNs) << baud;
    }
    EXPECT_EQ(lnserial::FrameSilenceNs(lnpoll::FormatOf(settings)), 1750000);  // exactly, at 115200
}

TEST_P(LineAcrossAWrap, AReplyThatNeverComesTimesOutAfterTheTimeout)
{
    open(19200, 20);
    const int64_t sentAt = now();
    ASSERT_TRUE(line.send(kRead));
    QByteArray reply;
    ReplyOutcome o;
    line.receive(kRead, kReadReplyLength, 50000, &reply, &o);
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_FALSE(o.complete);
    EXPECT_GE(now() - sentAt, 50 * kMs);
}

TEST_P(LineAcrossAWrap, AReplyInChunksIsNotCutByAnAdaptersLatency)
{
    // 32 registers (69 bytes), handed over 32 bytes at a time, 16 ms apart.
    QByteArray data = Bytes({ 1, 0x03, 64 });
    for (int i = 0; i < 64; ++i)
        data.append(static_cast<char>(i));
    const QByteArray reply = WithCrc(data);
    open(115200, 30);
    far->respond([reply](int fd, const QByteArray &) {
        for (int at = 0; at < reply.size(); at += 32) {
            if (at)
                usleep(16000);
            Put(fd, reply.mid(at, 32));
        }
    });
    far->run();
    const QByteArray request = WithCrc(Bytes({ 1, 0x03, 0x02, 0x00, 0, 32 }));
    ASSERT_TRUE(line.send(request));
    QByteArray got;
    ReplyOutcome o;
    line.receive(request, reply.size(), 5000000, &got, &o);
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(got, reply);
}

TEST_P(LineAcrossAWrap, ALateReplyIsAwaitedAndSetAsideBeforeTheNextRequest)
{
    // The far end answers once the line has given up waiting: late, inside
    // the guard, however the machine schedules the two threads.
    const int timeoutMs = 100;
    open(19200, 50);
    auto gaveUp = std::make_shared<std::atomic<bool>>(false);
    far->respond([gaveUp](int fd, const QByteArray &) {
        if (WaitUntil([&] { return gaveUp->load(); }))
            Put(fd, kReadReply);
    });
    far->run();
    ASSERT_TRUE(line.send(kRead));
    QByteArray reply;
    line.receive(kRead, kReadReplyLength, timeoutMs * 1000, &reply);
    EXPECT_TRUE(reply.isEmpty());
    *gaveUp = true;
    int late = 0;
    EXPECT_EQ(line.quiet(10000000, timeoutMs * 1000, &late), kReadReply.size());
    EXPECT_EQ(late, 1);

    // With nothing coming late, the line waits out the guard and no more.
    far->respond(nullptr);
    const int64_t sentAt = now();
    ASSERT_TRUE(line.send(kRead));
    line.receive(kRead, kReadReplyLength, timeoutMs * 1000, &reply);
    late = 0;
    EXPECT_EQ(line.quiet(10000000, timeoutMs * 1000, &late), 0);
    EXPECT_EQ(late, 0);
    EXPECT_GE(now() - sentAt, 2 * timeoutMs * kMs);  // the timeout, then the guard
}

TEST_P(LineAcrossAWrap, AnEchoIsFoundAndTakenAwaySoAWriteIsNeverItsOwnAcknowledgement)
{
    open(19200, 10);
    // Shared with the far end, which may outlive this body by a poll.
    auto answering = std::make_shared<std::atomic<bool>>(false);
    far->respond([answering](int fd, const QByteArray &request) {
        Put(fd, request);  // the adapter hears itself
        if (*answering)
            Put(fd, request.at(1) == 0x06 ? request : kReadReply);
    });
    far->run();
    EXPECT_TRUE(line.probeEcho(kRead, 200000));
    line.setEcho(true);
    line.quiet(1000000, 200000);

    // A stopped controller: the write's copy comes back, and nothing else.
    ASSERT_TRUE(line.send(kWrite));
    QByteArray reply;
    line.receive(kWrite, 8, 200000, &reply);
    EXPECT_TRUE(reply.isEmpty()) << lnpoll::Hex(reply);

    *answering = true;
    line.quiet(1000000, 200000);
    ASSERT_TRUE(line.send(kRead));
    line.receive(kRead, kReadReplyLength, 1000000, &reply);
    EXPECT_EQ(reply, kReadReply);
    EXPECT_EQ(line.echoMismatches(), 0);
}

TEST_P(LineAcrossAWrap, ALineThatAnswersDoesNotEcho)
{
    open(19200, 10);
    far->respond([](int fd, const QByteArray &) { Put(fd, kReadReply); });
    far->run();
    EXPECT_FALSE(line.probeEcho(kRead, 1000000));
    far->respond(nullptr);
    EXPECT_FALSE(line.probeEcho(kRead, 50000));  // nor does a silent one
}

TEST_P(LineAcrossAWrap, ADeviceThatGoesAwayIsNoticedAndClosed)
{
    open(19200, 10);
    closeFarEnd();
    QByteArray reply;
    line.send(kRead);
    line.receive(kRead, kReadReplyLength, 1000000, &reply);
    EXPECT_TRUE(line.lost());
    EXPECT_FALSE(line.isOpen());
    EXPECT_FALSE(line.lossReason().empty());
    std::string message;
    EXPECT_NE(line.reopen(&message), lnpoll::OpenError::None);  // the pty is gone for good
}

INSTANTIATE_TEST_SUITE_P(Clock, LineAcrossAWrap, ::testing::ValuesIn(kWrapPoints),
                         [](const ::testing::TestParamInfo<WrapPoint> &p) {
                             return std::string(p.param.name).substr(2, 2) + (p.param.ns % kMs ? "us" : "ms");
                         });
