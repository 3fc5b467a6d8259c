#include "line_emulator.h"

#include "chunked_delivery.h"
#include "frame_cutter.h"
#include "line_log.h"
#include "pty_end.h"
#include "wire_faults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace lnline {

namespace {

const int64_t kIdleWaitNs = 1000000000;
const size_t kReadSize = 4096;

// A byte on the wire, due at its receiver at `due` (its last bit).
struct WireByte
{
    int64_t due;
    uint8_t byte;
    const char *mark;  // "" or garbled, noise, inserted, dropped
    bool collided;
};

const char *const kClean = "";
const char *const kGarbled = "garbled";
const char *const kNoise = "noise";
const char *const kInserted = "inserted";
const char *const kDropped = "dropped";

char Hex(uint8_t nibble)
{
    return "0123456789abcdef"[nibble & 15];
}

std::string ByteText(uint8_t b)
{
    return std::string(1, Hex(b >> 4)) + Hex(b);
}

std::string RateText(double rate)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", rate);
    return buffer;
}

// One direction of the wire: bytes waiting for their time.
struct Direction
{
    char dir;
    std::deque<WireByte> queue;
    int64_t lastDue = 0;
    WireFaults faults;
    Direction(char d, uint64_t seed) : dir(d), faults(seed) {}
};

} // namespace

class LineEmulator::Worker
{
public:
    explicit Worker(LineOptions o)
        : options_(std::move(o)), charNs_(lnserial::CharacterNs(options_.format)),
          toSlave_('M', options_.seed), toMaster_('S', options_.seed ^ 0x9e3779b97f4a7c15ull),
          sniffer_(SnifferRules(options_.format),
                   [this](int64_t ns, lncapture::Direction d, const std::vector<uint8_t> &frame, const std::string &note) {
                       pcap_.packet(ns + zeroNs, d, frame.data(), frame.size(), note);
                   })
    {
        adapter_.configure(options_.chunk, options_.latencyMs);
    }
    ~Worker() { stop(); }

    bool start(const std::string &masterLink, const std::string &slaveLink, std::string *error);
    void stop();

    void pull(bool pulled);
    void vanish();
    bool comeBack(std::string *error);
    void setEcho(bool on);
    void setNoise(double rate);
    void setDrop(double rate);
    void setChunking(int chunk, int latencyMs);
    void setCheckSettings(bool on);

    std::string masterLink, slaveLink;
    mutable std::mutex lock;
    LineStats stats;
    bool pulled = false;
    int64_t zeroNs = 0;

    bool masterPresent() const { return master_.isOpen(); }

private:
    int64_t now() const { return lnserial::MonotonicNs() - zeroNs; }
    void wake();
    void run();
    int64_t nextDeadline() const;
    void readEnd(PtyEnd &end, Direction &d, int64_t t);
    bool settingsDiffer();
    void schedule(Direction &d, uint8_t byte, int64_t t, bool misread);
    void push(Direction &d, WireByte b);
    void sendDue(int64_t t);
    void toAdapter(uint8_t byte, int64_t t);
    void flushAdapter(int64_t t);
    void writeTo(PtyEnd &end, const std::vector<uint8_t> &bytes);
    void event(const std::string &text) { log_.event(now(), text); }
    void controlEvent(const std::string &text) { log_.controlEvent(now(), text); }
    void sniff(char dir, const WireByte &b);
    static lncapture::CutRules SnifferRules(const lnserial::LineFormat &f);

    LineOptions options_;
    const int64_t charNs_;
    PtyEnd master_, slave_;
    LogWriter log_;
    Direction toSlave_, toMaster_;
    lncapture::CaptureFile pcap_;
    lncapture::FrameCutter sniffer_;  // the wire's bytes into frames, for pcap_
    bool settingsDiffered_ = false;
    ChunkedDelivery adapter_;  // bytes for the master, not yet handed over
    int wake_[2] = { -1, -1 };
    std::atomic<bool> quit_{ false };
    std::thread thread_;
};

bool LineEmulator::Worker::start(const std::string &mLink, const std::string &sLink, std::string *error)
{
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
    if (!options_.pcapPath.empty()) {
        if (!pcap_.open(options_.pcapPath, options_.pcapLimits, "ln-line", mLink + " <-> " + sLink, error)) {
            log_.close();
            return false;
        }
        pcap_.onEnd = [this](const std::string &why) {
            event(why);
            std::fprintf(stderr, "ln-line: %s\n", why.c_str());
        };
    }
    if (!master_.open(mLink, options_.format, error) || !slave_.open(sLink, options_.format, error)) {
        master_.close();
        log_.close();
        pcap_.close();
        return false;
    }
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        master_.close();
        slave_.close();
        log_.close();
        pcap_.close();
        return false;
    }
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

void LineEmulator::Worker::stop()
{
    if (!thread_.joinable())
        return;
    quit_ = true;
    wake();
    thread_.join();
    std::lock_guard<std::mutex> g(lock);
    event("stop");
    sniffer_.flush();
    pcap_.close();
    master_.close();
    slave_.close();
    log_.close();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void LineEmulator::Worker::wake()
{
    if (wake_[1] >= 0) {
        const char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

void LineEmulator::Worker::run()
{
    // Bytes are due a character apart: wake as close to their time as we can.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_lock<std::mutex> g(lock);
    while (!quit_) {
        int64_t t = now();
        sendDue(t);
        flushAdapter(t);
        // The sniffer counts in first bits: a byte still to come starts after t - charNs_.
        sniffer_.idle(t - charNs_);
        log_.flush();
        const int64_t waitNs = std::max<int64_t>(0, nextDeadline() - t);
        pollfd fds[3] = { { wake_[0], POLLIN, 0 }, { master_.fd(), POLLIN, 0 }, { slave_.fd(), POLLIN, 0 } };
        const timespec timeout = { static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000) };
        g.unlock();
        const int ready = ppoll(fds, 3, &timeout, nullptr);
        g.lock();
        if (ready <= 0)
            continue;
        if (fds[0].revents) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        t = now();
        // A descriptor closed and reopened meanwhile is read only if it is still the one polled.
        if (fds[1].revents && fds[1].fd == master_.fd())
            readEnd(master_, toSlave_, t);
        if (fds[2].revents && fds[2].fd == slave_.fd())
            readEnd(slave_, toMaster_, t);
    }
}

int64_t LineEmulator::Worker::nextDeadline() const
{
    int64_t next = now() + kIdleWaitNs;
    if (!toSlave_.queue.empty())
        next = std::min(next, toSlave_.queue.front().due);
    if (!toMaster_.queue.empty())
        next = std::min(next, toMaster_.queue.front().due);
    if (!adapter_.empty())
        next = std::min(next, adapter_.deadline());
    const int64_t frameEnd = sniffer_.deadline();
    return frameEnd == std::numeric_limits<int64_t>::max() ? next : std::min(next, frameEnd + charNs_);
}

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

void LineEmulator::Worker::readEnd(PtyEnd &end, Direction &d, int64_t t)
{
    uint8_t buffer[kReadSize];
    for (;;) {
        const ssize_t n = read(end.fd(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        // Read before every burst, so a host that changes its rate is seen at once.
        const bool misread = settingsDiffer();
        for (ssize_t i = 0; i < n; ++i) {
            if (pulled) {
                ++stats.lostWhilePulled;
                event(std::string("lost ") + d.dir + " " + ByteText(buffer[i]));
                continue;
            }
            schedule(d, buffer[i], t, misread);
        }
    }
}

void LineEmulator::Worker::schedule(Direction &d, uint8_t byte, int64_t t, bool misread)
{
    const ByteFate fate = d.faults.fate(byte, options_.noise, options_.drop);
    WireByte b{ 0, fate.byte, kClean, false };
    if (misread) {
        b.byte = Misread(byte);
        b.mark = kGarbled;
        ++stats.garbled;
        ++stats.mismatched;
    } else if (fate.dropped) {
        b.mark = kDropped;
        ++stats.dropped;
    } else if (fate.flipped || fate.inserted) {
        b.mark = fate.flipped ? kNoise : kClean;
        ++stats.noised;
        stats.inserted += fate.inserted ? 1 : 0;
    }
    b.due = std::max(t, d.lastDue) + charNs_;
    push(d, b);
    if (fate.inserted && !misread)
        push(d, WireByte{ d.lastDue + charNs_, fate.stray, kInserted, false });
}

// Queues a byte, garbling it and whatever of the other direction's bytes it
// overlaps on the wire: a half-duplex line carries one talker at a time.
void LineEmulator::Worker::push(Direction &d, WireByte b)
{
    Direction &other = &d == &toSlave_ ? toMaster_ : toSlave_;
    for (auto it = other.queue.rbegin(); it != other.queue.rend() && it->due > b.due - charNs_; ++it) {
        if (it->due - b.due >= charNs_)
            continue;
        for (WireByte *w : { &*it, &b }) {
            if (w->collided)
                continue;
            w->collided = true;
            w->byte = Collided(w->byte);
            if (w->mark != kDropped)
                w->mark = kGarbled;
            ++stats.garbled;
            ++stats.collisions;
        }
    }
    d.lastDue = b.due;
    d.queue.push_back(b);
}

void LineEmulator::Worker::sendDue(int64_t t)
{
    std::vector<uint8_t> forSlave;
    while (!toSlave_.queue.empty() && toSlave_.queue.front().due <= t) {
        const WireByte b = toSlave_.queue.front();
        toSlave_.queue.pop_front();
        if (pulled) {
            ++stats.lostWhilePulled;
            event("lost M " + ByteText(b.byte));
            continue;
        }
        log_.byte(b.due, 'M', b.byte, b.mark);
        if (b.mark == kDropped)
            continue;
        sniff('M', b);
        forSlave.push_back(b.byte);
        ++stats.toSlave;
        if (options_.echo && master_.isOpen()) {
            log_.byte(b.due, 'E', b.byte, b.mark);
            ++stats.echoed;
            toAdapter(b.byte, b.due);
        }
    }
    writeTo(slave_, forSlave);
    while (!toMaster_.queue.empty() && toMaster_.queue.front().due <= t) {
        const WireByte b = toMaster_.queue.front();
        toMaster_.queue.pop_front();
        if (pulled) {
            ++stats.lostWhilePulled;
            event("lost S " + ByteText(b.byte));
            continue;
        }
        log_.byte(b.due, 'S', b.byte, b.mark);
        if (b.mark == kDropped)
            continue;
        sniff('S', b);
        if (!master_.isOpen()) {
            ++stats.lostWhileVanished;
            continue;
        }
        ++stats.toMaster;
        toAdapter(b.byte, b.due);
    }
    flushAdapter(t);
}

// A frame ends after 3.5 characters of silence, at the wire's own timing.
// Bytes are stamped with their first bit, so from one byte's time to the
// next that silence spans one character more.
lncapture::CutRules LineEmulator::Worker::SnifferRules(const lnserial::LineFormat &f)
{
    lncapture::CutRules rules;
    rules.gapNs = rules.longGapNs = lnserial::FrameSilenceNs(f) + lnserial::CharacterNs(f);
    return rules;
}

// The sniffer sits on the wire: it sees what either end sent, noise and
// collisions included, but not the echo (a copy, not traffic) and not a
// dropped byte (it reached nobody). Master to slave is outbound, as the
// host's own capture has it.
void LineEmulator::Worker::sniff(char dir, const WireByte &b)
{
    if (!pcap_.isOpen())
        return;
    const lncapture::Direction d = dir == 'M' ? lncapture::Direction::Outbound : lncapture::Direction::Inbound;
    std::string mark;
    if (b.collided)
        mark = "collision";
    else if (b.mark != kClean)
        mark = b.mark;
    sniffer_.add(d, &b.byte, 1, b.due - charNs_, mark);
}

void LineEmulator::Worker::toAdapter(uint8_t byte, int64_t t)
{
    adapter_.push(byte, t);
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
    stats.refused += static_cast<long>(bytes.size()) - std::max<long>(0, static_cast<long>(n));
}

void LineEmulator::Worker::pull(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    if (pulled == on)
        return;
    pulled = on;
    controlEvent(on ? "pull" : "plug");
    wake();
}

void LineEmulator::Worker::vanish()
{
    std::lock_guard<std::mutex> g(lock);
    if (!master_.isOpen())
        return;
    master_.close();
    adapter_.clear();
    controlEvent("vanish");
    wake();
}

bool LineEmulator::Worker::comeBack(std::string *error)
{
    std::lock_guard<std::mutex> g(lock);
    if (master_.isOpen() || masterLink.empty())
        return true;
    const bool back = master_.open(masterLink, options_.format, error);
    if (back)
        controlEvent("return " + master_.devicePath());
    else
        controlEvent("return failed: " + *error);
    wake();
    return back;
}

void LineEmulator::Worker::setEcho(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    options_.echo = on;
    controlEvent(on ? "echo on" : "echo off");
    wake();
}

void LineEmulator::Worker::setNoise(double rate)
{
    std::lock_guard<std::mutex> g(lock);
    options_.noise = rate;
    controlEvent("noise " + RateText(rate));
    wake();
}

void LineEmulator::Worker::setDrop(double rate)
{
    std::lock_guard<std::mutex> g(lock);
    options_.drop = rate;
    controlEvent("drop " + RateText(rate));
    wake();
}

void LineEmulator::Worker::setChunking(int chunk, int latencyMs)
{
    std::lock_guard<std::mutex> g(lock);
    options_.chunk = std::max(0, chunk);
    options_.latencyMs = std::max(0, latencyMs);
    adapter_.configure(options_.chunk, options_.latencyMs);
    controlEvent("latency " + std::to_string(options_.chunk) + " " + std::to_string(options_.latencyMs));
    wake();
}

void LineEmulator::Worker::setCheckSettings(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    options_.checkSettings = on;
}

LineEmulator::LineEmulator(LineOptions options) : worker_(new Worker(std::move(options))) {}

LineEmulator::~LineEmulator() = default;

bool LineEmulator::start(const std::string &masterLink, const std::string &slaveLink, std::string *error)
{
    return worker_->start(masterLink, slaveLink, error);
}

void LineEmulator::stop()
{
    worker_->stop();
}

const std::string &LineEmulator::masterLink() const
{
    return worker_->masterLink;
}

const std::string &LineEmulator::slaveLink() const
{
    return worker_->slaveLink;
}

void LineEmulator::pullCable()
{
    worker_->pull(true);
}

void LineEmulator::plugCable()
{
    worker_->pull(false);
}

bool LineEmulator::cablePlugged() const
{
    std::lock_guard<std::mutex> g(worker_->lock);
    return !worker_->pulled;
}

void LineEmulator::vanishMaster()
{
    worker_->vanish();
}

bool LineEmulator::returnMaster(std::string *error)
{
    std::string ignored;
    return worker_->comeBack(error ? error : &ignored);
}

bool LineEmulator::masterPresent() const
{
    std::lock_guard<std::mutex> g(worker_->lock);
    return worker_->masterPresent();
}

void LineEmulator::setEcho(bool on)
{
    worker_->setEcho(on);
}

void LineEmulator::setNoise(double rate)
{
    worker_->setNoise(rate);
}

void LineEmulator::setDrop(double rate)
{
    worker_->setDrop(rate);
}

void LineEmulator::setChunking(int chunk, int latencyMs)
{
    worker_->setChunking(chunk, latencyMs);
}

void LineEmulator::setCheckSettings(bool on)
{
    worker_->setCheckSettings(on);
}

LineStats LineEmulator::stats() const
{
    std::lock_guard<std::mutex> g(worker_->lock);
    return worker_->stats;
}

int64_t LineEmulator::startNs() const
{
    return worker_->zeroNs;
}

} // namespace lnline
