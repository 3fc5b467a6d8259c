/*
 * Serves one simulated slave from a single background thread. An open call makes the transport,
 * and startServing() then starts serve(), which moves the demo values and cuts requests from the
 * line. Serial and TCP meet in handle(), which filters by station and CRC, lets the engine carry
 * the request out, and passes the result to sendReply() with the function that writes to that
 * line. The thread is joined before any member goes; what other threads may touch meanwhile is
 * atomic, such as quit_, or locked, such as stats_.
 */
#include "ln_sim.h"

#include "memory_model.h"
#include "modbus_engine.h"
#include "modbus_frame.h"
#include "modbus_rtu.h"
#include "request_framer.h"
#include "serial_transport.h"
#include "tcp_transport.h"

#include <cstdio>
#include <ctime>

namespace lnsim {

namespace {

// How often a line that went away is looked at again: rarely enough to cost
// nothing, often enough that a host coming back is served at once.
const Milliseconds kLineCheck(150);
// The longest wait for bytes while nothing has begun: how often the demo
// values move.
const int kIdleWaitMs = 20;

int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<Milliseconds>(Clock::now() - t).count();
}

// Built here: libmodbus adds the exception bit to the function byte, which
// wraps for 0x80..0xFF into what reads as a data reply.
std::vector<uint8_t> IllegalFunctionReply(int station, int function)
{
    // For function 0x90, adding the bit would give 0x110, cut to 0x10; OR leaves 0x90, which still
    // reads as an exception.
    return lnserial::WithCrc(std::vector<uint8_t>{ static_cast<uint8_t>(station),
                                                    static_cast<uint8_t>(function | lnmodbus::kExceptionBit),
                                                    static_cast<uint8_t>(lnmodbus::kIllegalFunction) });
}

} // namespace

Simulator::Simulator(Options options) : options_(std::move(options))
{
    if (options_.stations.empty())
        options_.stations.push_back(1);
    // Made here and not when a line opens, so word() and setWord() work before anything is served.
    memory_.reset(new MemoryModel(options_.stations));
    format_.baud = options_.baud;
    start_ = Clock::now();
}

Simulator::~Simulator()
{
    // The flag must come before the join, since the serving loops end only when they see it.
    // Without a successful open there is no thread to join.
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool Simulator::startServing(std::string *error)
{
    // The engine is complete before the thread starts, so a failure reaches the caller. Only one
    // open may succeed per Simulator: assigning over a running std::thread ends the program.
    engine_.reset(new ModbusEngine);
    if (!engine_->setUp(options_.baud, error))
        return false;
    thread_ = std::thread(&Simulator::serve, this);
    return true;
}

bool Simulator::openPty(std::string *error)
{
    serial_.reset(new SerialTransport);
    if (!serial_->openPty(options_.holdPtySlave, error))
        return false;
    devicePath_ = serial_->path();
    return startServing(error);
}

bool Simulator::openDevice(const std::string &path, int baud, char parity, int stopBits, std::string *error)
{
    lnserial::LineFormat f;
    f.baud = baud;
    f.parity = parity;
    f.stopBits = stopBits;
    devicePath_ = path;
    serial_.reset(new SerialTransport);
    if (!serial_->openDevice(path, f, error))
        return false;
    // Set before the thread starts, because serveSerial() works out its gap() from both values.
    format_ = f;
    options_.baud = baud;
    return startServing(error);
}

bool Simulator::listenTcp(const std::string &address, int port, std::string *error)
{
    tcp_.reset(new TcpTransport(gap(), kRequestGiveUp));
    if (!tcp_->listen(address, port, error))
        return false;
    devicePath_ = tcp_->path();
    return startServing(error);
}

int Simulator::tcpPort() const
{
    return tcp_ ? tcp_->port() : 0;
}

int Simulator::word(const std::string &area, int address, int station) const
{
    return memory_->word(area, address, station);
}

bool Simulator::bit(const std::string &area, int address, int station) const
{
    bool found = false;
    // An address that does not exist reads as false, just like a bit that is off.
    return memory_->bit(area, address, &found, station);
}

void Simulator::setWord(const std::string &area, int address, int value, int station)
{
    memory_->setWord(area, address, value, station);
}

void Simulator::setBit(const std::string &area, int address, bool on, int station)
{
    memory_->setBit(area, address, on, station);
}

Stats Simulator::stats() const
{
    std::lock_guard<std::mutex> lock(statsLock_);
    return stats_;
}

void Simulator::count(long Stats::*counter, long n)
{
    std::lock_guard<std::mutex> lock(statsLock_);
    stats_.*counter += n;
}

void Simulator::lineEvent(const std::string &text) const
{
    if (options_.onLineEvent)
        options_.onLineEvent(text);
}

// The frame silence, in whole milliseconds rounded up: it ends a request of
// unknown length.
Milliseconds Simulator::gap() const
{
    lnserial::LineFormat f = format_;
    f.baud = options_.baud;
    const int64_t nsPerMs = 1000000;
    // 1,750,000 ns gives (1,750,000 + 999,999) / 1,000,000 = 2 ms. A result below minGapMs is
    // raised to it.
    const int ms = static_cast<int>((lnserial::FrameSilenceNs(f) + nsPerMs - 1) / nsPerMs);
    return Milliseconds(ms < options_.minGapMs ? options_.minGapMs : ms);
}

void Simulator::serve()
{
    if (!tcp_)
        return serveSerial();
    TcpTransport::Handlers on;
    on.request = [this](const std::vector<uint8_t> &request, const TcpTransport::Reply &reply) {
        handle(request, reply);
    };
    on.dropped = [this] { count(&Stats::badFrames); };
    on.event = [this](const std::string &text) { lineEvent(text); };
    while (!quit_) {
        tick();
        tcp_->serve(kIdleWaitMs, on);
    }
}

void Simulator::serveSerial()
{
    RequestFramer framer(gap(), kRequestGiveUp);
    const auto write = [this](const std::vector<uint8_t> &bytes) { return serial_->write(bytes); };
    std::vector<uint8_t> bytes, request;
    bool up = true;
    while (!quit_) {
        tick();
        // With the line gone the loop still passes tick(), so the demo values go on moving.
        if (!up) {
            up = serial_->takeBack();
            if (up)
                lineEvent("line back: " + devicePath_);
            else
                pauseFor(kLineCheck);
            continue;
        }
        // While a request has begun, look again when it may be due.
        int waitMs = kIdleWaitMs;
        if (!framer.empty()) {
            // The cast cuts fractions off: 3.4 ms left becomes 3, and the added 1 makes the wait
            // end after the deadline and not just short of it. The clamp keeps an overdue request
            // at 0 and a distant deadline at kIdleWaitMs.
            const auto left = std::chrono::duration_cast<Milliseconds>(framer.deadline() - Clock::now()).count() + 1;
            waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, kIdleWaitMs)));
        }
        bytes.clear();
        if (serial_->read(waitMs, &bytes) == SerialTransport::Read::Gone) {
            up = false;
            // Nothing of the old connection may reach the next one: neither half a request nor
            // replies held for a host that has left. held_ and heldReplies_ are always reset
            // together.
            serial_->lose();
            framer.clear();
            held_.clear();
            heldReplies_ = 0;
            lineEvent("line gone: " + devicePath_);
            continue;
        }
        // A read that timed out adds nothing, yet next() must still run: time alone can end a
        // request of unknown length or give up an unfinished one.
        framer.add(bytes.data(), bytes.size(), Clock::now());
        // Bad frames are counted before the request after them is answered:
        // whoever has the answer may look at the count at once.
        long dropped = 0;
        while (framer.next(Clock::now(), &request, &dropped)) {
            if (dropped)
                count(&Stats::badFrames, dropped);
            dropped = 0;
            handle(request, write);
        }
        // Pieces dropped by the last next(), which found no request after them.
        if (dropped)
            count(&Stats::badFrames, dropped);
    }
}

void Simulator::handle(const std::vector<uint8_t> &frame,
                       const std::function<bool(const std::vector<uint8_t> &)> &write)
{
    const int number = frame[0];
    const bool broadcast = number == lnmodbus::kBroadcastStation;
    // The station is looked at before the CRC, so a damaged frame for a station not served counts
    // as ignored and not as bad.
    if (!answering_ || (!broadcast && (!memory_->serves(number) || faults_.silent(number))))
        return count(&Stats::ignored);
    if (!lnserial::CrcGood(frame.data(), frame.size()))
        return count(&Stats::badFrames);
    const int function = frame[1];
    // Frames turned away above and broadcasts draw no fault.
    const Fault fault = broadcast ? Fault::None : faults_.draw(number, function, options_.onFault);
    if (fault == Fault::Drop)
        return count(&Stats::ignored);
    // Answered without the engine. An Exception fault changes nothing here: the reply stays
    // "illegal function".
    if (!Supported(function)) {
        count(&Stats::requests);
        if (!broadcast)
            sendReply(IllegalFunctionReply(number, function), fault == Fault::Corrupt, write);
        return;
    }
    // A broadcast is carried out by every station that is not silent, and
    // answered by none.
    std::vector<int> stations;
    if (broadcast) {
        for (int s : memory_->stations()) {
            if (!faults_.silent(s))
                stations.push_back(s);
        }
    } else {
        stations.push_back(number);
    }
    // A busy fault takes the place of the address check. A code other than 0 makes the engine
    // refuse the request instead of carrying it out.
    const int exception = fault == Fault::Exception ? lnmodbus::kServerDeviceBusy : AddressRefusal(frame.data());
    std::vector<uint8_t> reply;
    switch (engine_->answer(frame, stations, exception, *memory_, &reply)) {
    case ModbusEngine::Outcome::Lost:
        return;
    case ModbusEngine::Outcome::Refused:
        return count(&Stats::badFrames);
    case ModbusEngine::Outcome::Done:
        break;
    }
    // Counted before sending, so a request whose reply is held back or fails to go out is still in
    // the count.
    count(&Stats::requests);
    if (!broadcast && !reply.empty())
        sendReply(std::move(reply), fault == Fault::Corrupt, write);
}

void Simulator::pauseFor(Milliseconds ms) const
{
    const Clock::time_point until = Clock::now() + ms;
    // Sleeps at most 10 ms at a time, so a long delay does not hold up the destructor.
    while (!quit_ && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), Milliseconds(10)));
}

void Simulator::sendReply(std::vector<uint8_t> reply, bool corrupt,
                          const std::function<bool(const std::vector<uint8_t> &)> &write)
{
    const ReplyFaults f = faults_.nextReply();
    // The CRC is already in place, so the changed byte makes it wrong. In a 5-byte exception reply
    // byte 2 is hit. Both causes together flip the byte once; a second flip would restore it.
    if (corrupt || f.corrupt)
        reply[reply.size() / 2] ^= 0x5A;
    // A held reply keeps its damage and its place in the order, and enters the counters only when
    // it is written.
    if (f.hold) {
        held_.insert(held_.end(), reply.begin(), reply.end());
        ++heldReplies_;
        return;
    }
    // A single write, so the host finds the answer to its retry already
    // waiting behind the late reply, however loaded the machine.
    const size_t late = held_.size();
    const int replies = 1 + heldReplies_;
    if (late) {
        reply.insert(reply.begin(), held_.begin(), held_.end());
        held_.clear();
        heldReplies_ = 0;
    }
    if (f.rateDelayMs > 0 && options_.onFault)
        options_.onFault("fault: delayed the reply by " + std::to_string(f.delayMs) + " ms (station "
                         + std::to_string(reply[late]) + ")");
    // A late controller is a busy one: nothing else is served meanwhile.
    pauseFor(Milliseconds(f.delayMs));
    // A reply cut short by shutdown or a failed write is not counted.
    if (quit_ || !write(reply))
        return;
    std::lock_guard<std::mutex> lock(statsLock_);
    stats_.replies += replies;
    if (reply.size() - late == static_cast<size_t>(lnmodbus::kExceptionFrameBytes)
        && lnmodbus::IsException(reply[late + 1]))
        ++stats_.exceptions;
}

void Simulator::tick()
{
    // Without live the memory changes only through requests and the setters.
    if (!options_.live)
        return;
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0. The order here is the order of the registers
    // from SV0 on.
    const int clock[6] = { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour,        local.tm_min,     local.tm_sec };
    // Elapsed time comes from the steady clock, so setting the system time moves the clock
    // registers but not the counter or the ramp.
    memory_->tick(MsSince(start_), clock);
}

} // namespace lnsim
