// The line's thread: bytes read from each end, put on the wire, handed to
// the other end when due (through the adapter's chunks to the master), and
// logged and sniffed on the way.
#include "line_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace lnline {

namespace {

// The longest one wait in run() lasts when nothing is queued or held: one second, after which the
// loop goes round again.
const int64_t kIdleWaitNs = 1000000000;
const size_t kReadSize = 4096;

// Two lower-case hex digits, high half first: 0xa5 gives "a5", and 0x07 keeps its zero as "07".
std::string ByteText(uint8_t b)
{
    const char *hex = "0123456789abcdef";
    return std::string(1, hex[b >> 4]) + hex[b & 15];
}

} // namespace

// Members are initialised in the order of their declaration, so options_ must stay declared ahead
// of charNs_, wire_ and sniffer_, which are built from it. The sniffer gets the address of zeroNs,
// not its value, because start() sets the zero only later.
LineEmulator::Worker::Worker(LineOptions o)
    : options_(std::move(o)), charNs_(lnserial::CharacterNs(options_.format)), wire_(charNs_, options_.seed),
      sniffer_(options_.format, &zeroNs)
{
    adapter_.configure(options_.chunk, options_.latencyMs);
}

// Opens the log, the capture, both ends and the wake pipe in turn; a step that fails closes what
// was opened before it and leaves its reason in *error. The thread starts last, when everything it
// uses is in place.
bool LineEmulator::Worker::start(const std::string &mLink, const std::string &sLink, std::string *error)
{
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (thread_.joinable()) {
        *error = "the line is running already";
        return false;
    }
    const std::string problem = lnserial::FormatProblem(options_.format);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    if (!options_.logPath.empty() && !log_.open(options_.logPath, error))
        return false;
    // Handed to the sniffer, for the line that says why a capture ended: it goes to the log and to
    // standard error, while the emulated line keeps running.
    const auto ended = [this](const std::string &why) {
        event(why);
        std::fprintf(stderr, "ln-line: %s\n", why.c_str());
    };
    if (!options_.pcapPath.empty()
        && !sniffer_.open(options_.pcapPath, options_.pcapLimits, mLink + " <-> " + sLink, ended, error)) {
        log_.close();
        return false;
    }
    if (!master_.open(mLink, options_.format, error) || !slave_.open(sLink, options_.format, error)) {
        master_.close();
        log_.close();
        sniffer_.close();
        return false;
    }
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        master_.close();
        slave_.close();
        log_.close();
        sniffer_.close();
        return false;
    }
    // Set before the thread exists, so no lock is needed here.
    masterLink = mLink;
    slaveLink = sLink;
    zeroNs = lnserial::MonotonicNs();
    event("start " + lnserial::Describe(options_.format) + " master " + master_.devicePath() + " slave "
          + slave_.devicePath());
    log_.flush();
    quit_ = false;
    thread_ = std::thread(&Worker::run, this);
    return true;
}

// Does nothing unless the thread is running, so a second call is harmless.
void LineEmulator::Worker::stop()
{
    if (!thread_.joinable())
        return;
    quit_ = true;
    // The thread may be asleep in ppoll() for up to a second; the wake-up lets it see quit_ at
    // once.
    wake();
    thread_.join();
    // Taken only after the join: run() needs this lock to get out of its loop, and holding it
    // while joining would deadlock.
    std::lock_guard<std::mutex> g(lock);
    event("stop");
    // Closed ahead of the log, so that a last message from the capture still finds the log open.
    sniffer_.close();
    master_.close();
    slave_.close();
    log_.close();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

// Makes ppoll() in run() return early. The pipe does not block, and a failed write because it is
// full does not matter: a full pipe is readable already.
void LineEmulator::Worker::wake()
{
    if (wake_[1] >= 0) {
        const char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

// Each pass delivers what is due, works out the next deadline and sleeps until then or until a
// descriptor has something. The lock is held throughout except during ppoll(), which is when other
// threads can change the state.
void LineEmulator::Worker::run()
{
    // Bytes are due a character apart: wake as close to their time as we can.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_lock<std::mutex> g(lock);
    while (!quit_) {
        int64_t t = now();
        sendDue(t);
        flushAdapter(t);
        sniffer_.idle(t);
        log_.flush();
        const int64_t waitNs = std::max<int64_t>(0, nextDeadline() - t);
        pollfd fds[3] = { { wake_[0], POLLIN, 0 }, { master_.fd(), POLLIN, 0 }, { slave_.fd(), POLLIN, 0 } };
        // Split into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
        const timespec timeout = { static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000) };
        g.unlock();
        const int ready = ppoll(fds, 3, &timeout, nullptr);
        g.lock();
        // A timeout or an interrupted wait: the next pass sends whatever has come due.
        if (ready <= 0)
            continue;
        if (fds[0].revents) {
            char drain[64];
            // Emptied completely, since a byte left in the pipe would make every later ppoll()
            // return at once. The pipe is non-blocking, so the last read fails instead of waiting.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        t = now();
        // A descriptor closed and reopened meanwhile is read only if it is still the one polled.
        if (fds[1].revents && fds[1].fd == master_.fd())
            readEnd(master_, wire_.toSlave, t);
        if (fds[2].revents && fds[2].fd == slave_.fd())
            readEnd(slave_, wire_.toMaster, t);
    }
}

// The earliest of the next byte due on the wire, the adapter's latency running out and the
// sniffer's frame ending. It may lie in the past; run() then waits 0 ns.
int64_t LineEmulator::Worker::nextDeadline() const
{
    int64_t next = wire_.nextDue(now() + kIdleWaitNs);
    if (!adapter_.empty())
        next = std::min(next, adapter_.deadline());
    return std::min(next, sniffer_.deadline());
}

// Compares the two ends' present settings and logs an event only when the answer changes, not for
// each burst. With the check turned off or the master gone, the ends count as matching.
bool LineEmulator::Worker::settingsDiffer()
{
    const bool differ = options_.checkSettings && master_.isOpen()
                        && !lnserial::SameSettings(master_.fd(), slave_.fd());
    if (differ != settingsDiffered_) {
        lnserial::LineFormat m, s;
        lnserial::ReadFormat(master_.fd(), &m);
        lnserial::ReadFormat(slave_.fd(), &s);
        event(differ ? "settings differ: master " + lnserial::Describe(m) + ", slave " + lnserial::Describe(s)
                     : "settings match");
        settingsDiffered_ = differ;
    }
    return differ;
}

// Reads until nothing more comes and puts each byte on the wire. All bytes of a burst share the
// time t; schedule() spaces them out: with 100 us a character and an idle wire, three bytes read
// at 1000 us are due at 1100, 1200 and 1300 us.
void LineEmulator::Worker::readEnd(PtyEnd &end, Direction &d, int64_t t)
{
    uint8_t buffer[kReadSize];
    for (;;) {
        const ssize_t n = read(end.fd(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        // Read before every burst, so a host that changes its rate is seen at once.
        const bool misread = settingsDiffer();
        lnserial::LineFormat sender;
        // 0 makes schedule() use the wire's own character time; this also covers a sender whose
        // rate cannot be read.
        const int64_t senderCharNs =
            misread && lnserial::ReadFormat(end.fd(), &sender) && sender.baud > 0 ? lnserial::CharacterNs(sender) : 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (pulled) {
                ++stats.lostWhilePulled;
                event(std::string("lost ") + d.dir + " " + ByteText(buffer[i]));
                continue;
            }
            wire_.schedule(d, buffer[i], t, misread, options_.noise, options_.drop, &stats, senderCharNs);
        }
    }
}

// Takes the bytes due by t off both queues. A byte is logged first, then captured, then delivered;
// a dropped one is logged but goes no further. The cable is checked here as well as in readEnd(),
// so bytes already under way when it is pulled are lost too.
void LineEmulator::Worker::sendDue(int64_t t)
{
    std::vector<uint8_t> forSlave;
    while (!wire_.toSlave.queue.empty() && wire_.toSlave.queue.front().due <= t) {
        const WireByte b = wire_.toSlave.queue.front();
        wire_.toSlave.queue.pop_front();
        if (pulled) {
            ++stats.lostWhilePulled;
            event("lost M " + ByteText(b.byte));
            continue;
        }
        log_.byte(b.due, 'M', b.byte, b.mark);
        if (b.mark == kDropped)
            continue;
        sniffer_.sniff('M', b);
        // Gathered so that all bytes due in this pass reach the slave in one write.
        forSlave.push_back(b.byte);
        ++stats.toSlave;
        if (options_.echo && master_.isOpen()) {
            log_.byte(b.due, 'E', b.byte, b.mark);
            ++stats.echoed;
            // The echo goes through the adapter like the slave's bytes, so it is chunked and
            // delayed in the same way.
            adapter_.push(b.byte, b.due);
        }
    }
    writeTo(slave_, forSlave);
    while (!wire_.toMaster.queue.empty() && wire_.toMaster.queue.front().due <= t) {
        const WireByte b = wire_.toMaster.queue.front();
        wire_.toMaster.queue.pop_front();
        if (pulled) {
            ++stats.lostWhilePulled;
            event("lost S " + ByteText(b.byte));
            continue;
        }
        log_.byte(b.due, 'S', b.byte, b.mark);
        if (b.mark == kDropped)
            continue;
        sniffer_.sniff('S', b);
        // The byte did cross the wire, so it is logged and captured even though no master is there
        // to take it.
        if (!master_.isOpen()) {
            ++stats.lostWhileVanished;
            continue;
        }
        ++stats.toMaster;
        adapter_.push(b.byte, b.due);
    }
    flushAdapter(t);
}

void LineEmulator::Worker::flushAdapter(int64_t t)
{
    for (const std::vector<uint8_t> &chunk : adapter_.take(t))
        writeTo(master_, chunk);
}

void LineEmulator::Worker::writeTo(PtyEnd &end, const std::vector<uint8_t> &bytes)
{
    if (!end.isOpen() || bytes.empty())
        return;
    // Logged before handed over: whoever has a byte finds it in the log.
    log_.flush();
    // A pty nobody reads fills up; what does not fit is lost, as on a wire.
    const ssize_t n = write(end.fd(), bytes.data(), bytes.size());
    // Of 10 bytes, a write that takes 6 adds 4; a failed write returns -1, counted as 0 taken, and
    // adds all 10.
    stats.refused += static_cast<long>(bytes.size()) - std::max<long>(0, static_cast<long>(n));
}

} // namespace lnline
