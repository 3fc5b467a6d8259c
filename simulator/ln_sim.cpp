/*
 * Answers Modbus RTU requests as one or more simulated stations, on a pseudo-terminal or a serial
 * device. openPty or openDevice prepares the line and ends in setUpModbus, which starts the
 * serving thread; that thread loops through tick, readFrame, handle and sendReply. libmodbus gets
 * a request through a socket pair, after its station and CRC have been checked, and the answer
 * comes back the same way, so it can be delayed, held or damaged. Station memory and statistics
 * are shared with callers under memory_, the fault counters under faultsLock_, and the two locks
 * are not held together.
 */
#include "ln_sim.h"

#include <modbus.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace lnsim {

namespace {

// Coils and holding registers the mapping covers: every area fits inside.
const int kCoilSpace = 0x8000;
// The last word area, SV, ends at 0x4400 + 153 = 0x4499 and the last bit area, S, at 0x77FF. An
// area added beyond these sizes would make the accessors index past the mapping.
const int kRegisterSpace = 0x4500;
const size_t kMaxFrame = 256;

// Columns are name, kind, first Modbus address, size and whether the host may write. Bit and word
// areas are separate address spaces, so X and AI both start at 0. Some areas touch: M ends at
// 0x3BFF and T starts at 0x3C00, which is why AreaHolding checks the end of a request as well as
// its start.
const std::vector<Area> kAreas = {
    { "X", AreaKind::Bit, 0x0000, 1024, false },
    { "Y", AreaKind::Bit, 0x0600, 1024, true },
    { "M", AreaKind::Bit, 0x0C00, 12288, true },  // 0..12286, widened to whole bytes
    { "T", AreaKind::Bit, 0x3C00, 1024, true },
    { "C", AreaKind::Bit, 0x4000, 256, true },
    { "SM", AreaKind::Bit, 0x4200, 216, true },   // 0..214, widened to whole bytes
    { "S", AreaKind::Bit, 0x7000, 2048, true },
    { "AI", AreaKind::Word, 0x0000, 256, false },
    { "AQ", AreaKind::Word, 0x0100, 256, true },
    { "V", AreaKind::Word, 0x0200, 14847, true },
    { "TCV", AreaKind::Word, 0x3C00, 1024, true },
    { "CCV", AreaKind::Word, 0x4000, 256, true },
    { "SV", AreaKind::Word, 0x4400, 154, true },
};

// Steady clock, so setting the system time cannot stretch or cut short a delay.
long NowMs()
{
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The Modbus CRC: start value 0xFFFF, reflected polynomial 0xA001, least significant bit first.
// The result goes on the line low byte first.
uint16_t Crc16(const uint8_t *data, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool CrcOk(const std::vector<uint8_t> &f)
{
    // Station, function and two CRC bytes are the least a frame can have; the test also keeps
    // size() - 2 from wrapping.
    if (f.size() < 4)
        return false;
    const uint16_t crc = Crc16(f.data(), f.size() - 2);
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

// Length a request of this function has, once enough of it is known; 0 when
// only the silence after it can tell.
size_t ExpectedRequestLength(const std::vector<uint8_t> &f)
{
    if (f.size() < 2)
        return 0;
    switch (f[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        return 8;
    // Byte 6 is the count of data bytes: 7 header bytes, the data and 2 CRC bytes make the
    // request. Writing two registers has f[6] = 4, so 13 bytes in all.
    case 0x0F: case 0x10:
        return f.size() >= 7 ? 9 + f[6] : 0;
    default:
        return 0;
    }
}

// The area that holds [address, address + count) in the table the function
// addresses, or null.
const Area *AreaHolding(AreaKind kind, int address, int count)
{
    // The whole range must fit in a single area. Two registers from 0x3BFE are refused: V ends at
    // 0x3BFE, and 0x3BFF belongs to no area.
    for (const Area &a : kAreas) {
        if (a.kind == kind && address >= a.base && address + count <= a.base + a.size)
            return &a;
    }
    return nullptr;
}

void DrainFd(int fd)
{
    uint8_t junk[512];
    // MSG_DONTWAIT makes the loop end once the socket is empty, even on a descriptor left in
    // blocking mode.
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

// Returns 0 for a rate not listed, which openDevice takes as unsupported.
speed_t SpeedOf(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return 0;
    }
}

} // namespace

const std::vector<Area> &Areas()
{
    return kAreas;
}

// The match is exact and case-sensitive. The pointer leads into the constant table, so callers
// need not free it or lock for it.
const Area *FindArea(const std::string &name)
{
    for (const Area &a : kAreas) {
        if (name == a.name)
            return &a;
    }
    return nullptr;
}

// Owns the memory of one station. Only coils and holding registers are allocated, because the
// read-only areas X and AI are served from these same tables by functions 0x01 and 0x03.
struct Simulator::Station
{
    modbus_mapping_t *map = nullptr;
    Station() { map = modbus_mapping_new(kCoilSpace, 0, kRegisterSpace, 0); }
    ~Station() { modbus_mapping_free(map); }
};

Simulator::Simulator(Options options) : options_(std::move(options))
{
    if (options_.stations.empty())
        options_.stations.push_back(1);
    // A number listed twice still ends up as one station, since the second reset replaces the
    // first.
    for (int s : options_.stations)
        stations_[s].reset(new Station);
    startMs_ = NowMs();
}

Simulator::~Simulator()
{
    // The thread must have ended before the context and descriptors go, because serve uses them
    // without a lock. The waits in serve and sendReply are short or watch quit_, so the join does
    // not hang on a silent line.
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
    if (ctx_)
        modbus_free(ctx_);  // its socket is pairFd_[1], closed below
    for (int fd : { lineFd_, ptySlaveFd_, pairFd_[0], pairFd_[1] }) {
        if (fd >= 0)
            close(fd);
    }
}

bool Simulator::setUpModbus(std::string *error)
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairFd_) != 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    fcntl(pairFd_[0], F_SETFL, O_NONBLOCK);
    // libmodbus never opens the line: it reads the frames we lift off it from
    // one end of a socket pair and writes its replies there, so a reply can
    // be held back or damaged before it goes out.
    ctx_ = modbus_new_rtu("/dev/null", options_.baud, 'E', 8, 1);
    if (!ctx_) {
        *error = "modbus_new_rtu failed";
        return false;
    }
    // The context takes pairFd_[1] in place of a serial port, so modbus_connect is not needed and
    // the device name and line settings given above have no effect.
    modbus_set_socket(ctx_, pairFd_[1]);
    modbus_set_byte_timeout(ctx_, 0, 5000);
    // With recovery off, libmodbus reports an error instead of trying to reopen a connection it
    // never made.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    // Started last, because serve uses the line, the socket pair and the context at once.
    thread_ = std::thread(&Simulator::serve, this);
    return true;
}

bool Simulator::openPty(std::string *error)
{
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    // Raw from the start, so nothing the host sends before it sets up the
    // line is echoed back or held for a line end.
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, O_NONBLOCK);
    lineFd_ = master;
    // Holding the slave side open keeps the terminal and its raw settings alive while no host has
    // it open, and spares the master a hang-up when a host closes it.
    ptySlaveFd_ = slave;
    devicePath_ = name;
    return setUpModbus(error);
}

bool Simulator::openDevice(const std::string &path, int baud, char parity, int stopBits, std::string *error)
{
    const speed_t speed = SpeedOf(baud);
    if (!speed) {
        *error = "unsupported baud rate " + std::to_string(baud);
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        *error = path + ": not a serial device";
        close(fd);
        return false;
    }
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a three-wire cable works; CREAD enables the
    // receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // Cleared first, so any parity letter other than E or O means none, and any stopBits other
    // than 2 means one.
    t.c_cflag &= ~(PARENB | PARODD | CSTOPB);
    if (parity == 'E')
        t.c_cflag |= PARENB;
    else if (parity == 'O')
        t.c_cflag |= PARENB | PARODD;
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    // gapMs derives the silent interval from this rate, so it must be set before setUpModbus
    // starts the thread.
    options_.baud = baud;
    lineFd_ = fd;
    devicePath_ = path;
    return setUpModbus(error);
}

void Simulator::stop()
{
    // The thread keeps running and still takes requests off the line, but handle counts them as
    // ignored, so the host sees a controller that has gone silent.
    answering_ = false;
}

void Simulator::start()
{
    answering_ = true;
}

// Applies to the next count replies, not to requests; a new call replaces whatever is left of the
// previous one.
void Simulator::delayReplies(int ms, int count)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    delayMs_ = ms;
    delayCount_ = count;
}

// Held replies are kept and go out in front of the next reply that is not held, so the host meets
// an old answer when it expects a new one.
void Simulator::holdReplies(int count)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    holdCount_ = count;
}

void Simulator::corruptReplies(int count)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    corruptCount_ = count;
}

// A negative number selects the first configured station. Returns null for a number that is not
// simulated.
Simulator::Station *Simulator::station(int number) const
{
    if (number < 0)
        number = options_.stations.front();
    auto it = stations_.find(number);
    return it == stations_.end() ? nullptr : it->second.get();
}

int Simulator::word(const std::string &area, int address, int station) const
{
    const Area *a = FindArea(area);
    Station *s = this->station(station);
    // The register is an unsigned 16-bit value, so -1 cannot be mistaken for its content.
    if (!a || a->kind != AreaKind::Word || !s || address < 0 || address >= a->size)
        return -1;
    std::lock_guard<std::mutex> lock(memory_);
    return s->map->tab_registers[a->base + address];
}

bool Simulator::bit(const std::string &area, int address, int station) const
{
    const Area *a = FindArea(area);
    Station *s = this->station(station);
    // A wrong area, station or address gives false, the same as a bit that is off.
    if (!a || a->kind != AreaKind::Bit || !s || address < 0 || address >= a->size)
        return false;
    std::lock_guard<std::mutex> lock(memory_);
    return s->map->tab_bits[a->base + address] != 0;
}

// Ignores the writable flag, so a caller can feed inputs such as AI that the host may only read.
// The low 16 bits are stored: 70000 becomes 4464 and -1 becomes 65535.
void Simulator::setWord(const std::string &area, int address, int value, int station)
{
    const Area *a = FindArea(area);
    Station *s = this->station(station);
    if (!a || a->kind != AreaKind::Word || !s || address < 0 || address >= a->size)
        return;
    std::lock_guard<std::mutex> lock(memory_);
    s->map->tab_registers[a->base + address] = static_cast<uint16_t>(value);
}

void Simulator::setBit(const std::string &area, int address, bool on, int station)
{
    const Area *a = FindArea(area);
    Station *s = this->station(station);
    if (!a || a->kind != AreaKind::Bit || !s || address < 0 || address >= a->size)
        return;
    std::lock_guard<std::mutex> lock(memory_);
    s->map->tab_bits[a->base + address] = on ? 1 : 0;
}

Stats Simulator::stats() const
{
    std::lock_guard<std::mutex> lock(memory_);
    return stats_;
}

int Simulator::gapMs() const
{
    // 3.5 characters of 11 bits end a request; 1.75 ms above 19200 baud.
    const double t35 = options_.baud > 19200 ? 1.75 : 3.5 * 11 * 1000.0 / options_.baud;
    // Adding 0.999 rounds up to whole milliseconds for poll: 9600 baud gives 4.01 ms and so 5.
    // minGapMs sets the lower bound.
    const int ms = static_cast<int>(t35 + 0.999);
    return ms < options_.minGapMs ? options_.minGapMs : ms;
}

void Simulator::serve()
{
    std::vector<uint8_t> frame;
    while (!quit_) {
        // readFrame waits at most 20 ms for a first byte, so on an idle line the demo values keep
        // moving and quit_ is noticed soon.
        tick();
        if (readFrame(frame))
            handle(frame);
    }
}

// One request off the line: it ends when its function says it is complete,
// or at the silent interval after the last byte.
bool Simulator::readFrame(std::vector<uint8_t> &frame)
{
    frame.clear();
    pollfd p = { lineFd_, POLLIN, 0 };
    const int r = poll(&p, 1, 20);
    if (r <= 0)
        return false;
    if (!(p.revents & POLLIN)) {
        // A line with nobody on it (a pty nobody holds) reports hang-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    }
    uint8_t buf[kMaxFrame];
    for (;;) {
        // Read no further than the request can reach, so one that follows
        // without a pause is not glued onto it.
        const size_t want = ExpectedRequestLength(frame);
        // Complete by length, so the answer need not wait for the silent interval. A two-register
        // write is read in steps of 2, 5 and 6 bytes.
        if (want && frame.size() >= want)
            return true;
        size_t room = kMaxFrame;
        if (frame.size() < 2)
            room = 2 - frame.size();
        else if (want)
            room = want - frame.size();
        else if ((frame[1] == 0x0F || frame[1] == 0x10) && frame.size() < 7)
            room = 7 - frame.size();
        const ssize_t n = read(lineFd_, buf, room > sizeof buf ? sizeof buf : room);
        if (n > 0) {
            // Once the frame has reached kMaxFrame, further bytes are read and dropped, so noise
            // without a pause cannot grow it forever.
            if (frame.size() < kMaxFrame)
                frame.insert(frame.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return !frame.empty();
        pollfd q = { lineFd_, POLLIN, 0 };
        // Silence ends the frame even if it is cut short; the CRC test in handle then rejects the
        // fragment.
        if (poll(&q, 1, gapMs()) <= 0 || !(q.revents & POLLIN))
            return !frame.empty();
    }
}

void Simulator::handle(const std::vector<uint8_t> &frame)
{
    const int number = frame[0];
    const bool broadcast = number == 0;
    // Tested before the CRC, so a damaged frame for another station counts as ignored, not as bad.
    // Station 0 is a broadcast and needs no entry in stations_.
    if (!answering_ || (!broadcast && !station(number))) {
        std::lock_guard<std::mutex> lock(memory_);
        ++stats_.ignored;
        return;
    }
    if (!CrcOk(frame)) {
        std::lock_guard<std::mutex> lock(memory_);
        ++stats_.badFrames;
        return;
    }
    const int function = frame[1];
    const bool supported = function == 0x01 || function == 0x03 || function == 0x05 || function == 0x06
        || function == 0x0F || function == 0x10;

    // libmodbus lifts the request from the socket pair and checks it again.
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    int length = 0;
    if (supported) {
        // On a serial context libmodbus skips requests addressed to a station other than its own,
        // so the context takes on the number of each request before receiving it.
        modbus_set_slave(ctx_, number);
        if (send(pairFd_[0], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            return;
        length = modbus_receive(ctx_, req);
        // Anything libmodbus left unread would otherwise be taken as the start of the next
        // request.
        DrainFd(pairFd_[1]);
        if (length <= 0) {
            std::lock_guard<std::mutex> lock(memory_);
            ++stats_.badFrames;
            return;
        }
    } else {
        // modbus_reply_exception needs only the station and function from req, so length can stay
        // 0 on this path.
        memcpy(req, frame.data(), frame.size() < sizeof req ? frame.size() : sizeof req);
    }

    int exception = 0;
    if (!supported) {
        exception = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    } else {
        const int address = (req[2] << 8) | req[3];
        const int value = (req[4] << 8) | req[5];
        const bool write = function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
        const bool single = function == 0x05 || function == 0x06;
        const AreaKind kind = (function == 0x01 || function == 0x05 || function == 0x0F) ? AreaKind::Bit : AreaKind::Word;
        // In functions 0x05 and 0x06 the second word is the value to write, not a quantity:
        // writing 500 to a register still touches one address.
        const int count = single ? 1 : value;
        // Quantities out of Modbus's limits are libmodbus's to refuse (0x03);
        // a quantity it accepts must still lie inside one area.
        const int limit = function == 0x01 ? 2000 : function == 0x03 ? 125 : function == 0x0F ? 1968 : 123;
        if (single || (count >= 1 && count <= limit)) {
            const Area *area = AreaHolding(kind, address, count);
            if (!area || (write && !area->writable))
                exception = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
    }

    {
        // Held across the whole reply, so a caller never sees a multi-register write half done and
        // tick cannot change values in the middle of a read.
        std::lock_guard<std::mutex> lock(memory_);
        ++stats_.requests;
        if (broadcast) {
            if (!exception) {
                // A broadcast is carried out on every station; one that earned an exception is
                // dropped without a reply.
                for (auto &s : stations_)
                    modbus_reply(ctx_, req, length, s.second->map);
            }
        } else if (exception) {
            modbus_reply_exception(ctx_, req, exception);
        } else {
            modbus_reply(ctx_, req, length, station(number)->map);
        }
    }
    std::vector<uint8_t> reply;
    uint8_t buf[512];
    ssize_t n;
    // modbus_reply wrote into the other end of the pair. This end is emptied after a broadcast
    // too, so no stray bytes could lead the next reply.
    while ((n = recv(pairFd_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        reply.insert(reply.end(), buf, buf + n);
    if (!broadcast && !reply.empty())
        sendReply(std::move(reply));
}

void Simulator::sendReply(std::vector<uint8_t> reply)
{
    int delay = 0;
    bool corrupt = false, hold = false;
    {
        std::lock_guard<std::mutex> lock(faultsLock_);
        // The three faults are counted independently, so one reply can use up a unit of each. A
        // held reply can also be stored damaged, but its delay is not waited out.
        if (holdCount_ > 0) {
            --holdCount_;
            hold = true;
        }
        if (delayCount_ > 0) {
            --delayCount_;
            delay = delayMs_;
        }
        if (corruptCount_ > 0) {
            --corruptCount_;
            corrupt = true;
        }
    }
    // Flips four bits of the middle byte without recomputing the CRC, so the host's check fails
    // while the length stays right. In a 7-byte reply this is byte 3.
    if (corrupt)
        reply[reply.size() / 2] ^= 0x5A;
    if (hold) {
        held_.insert(held_.end(), reply.begin(), reply.end());
        ++heldReplies_;
        return;
    }
    // A single write, so the host finds the answer to its retry already
    // waiting behind the late reply, however loaded the machine.
    const size_t late = held_.size();
    // Taken before heldReplies_ is cleared. With two replies of 7 bytes held, late is 14 and
    // replies is 3.
    const long replies = 1 + heldReplies_;
    if (late) {
        reply.insert(reply.begin(), held_.begin(), held_.end());
        held_.clear();
        heldReplies_ = 0;
    }
    // A late controller is a busy one: nothing else is served meanwhile.
    const long until = NowMs() + delay;
    while (!quit_ && NowMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t done = 0;
    const long giveUp = NowMs() + 1000;
    // The line is non-blocking and may take part of the reply, so done marks where to go on. One
    // second is the limit for a host that has stopped reading.
    while (done < reply.size() && !quit_ && NowMs() < giveUp) {
        const ssize_t n = write(lineFd_, reply.data() + done, reply.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p = { lineFd_, POLLOUT, 0 };
            poll(&p, 1, 10);
        }
    }
    std::lock_guard<std::mutex> lock(memory_);
    stats_.replies += replies;
    // An exception reply has 5 bytes: station, function with the top bit set, code and CRC. The
    // test starts at late to skip the held replies in front.
    if (reply.size() - late == 5 && (reply[late + 1] & 0x80))
        ++stats_.exceptions;
}

// Demo values, all derived from the time: a counter in V0 (every 100 ms), the
// clock in SV0..SV5, an analog ramp in AI0, SM0 always on, SM1 a 1 s clock,
// SM2 a 100 ms clock, and a running light over Y0..Y7.
void Simulator::tick()
{
    if (!options_.live)
        return;
    const long ms = NowMs() - startMs_;
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    const int clock[6] = { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec };
    // A triangle of 20 s: it climbs from 0 to 1000 and falls back. At 15000 ms ramp is 1500, so
    // AI0 holds 500.
    const int ramp = static_cast<int>((ms / 10) % 2000);
    std::lock_guard<std::mutex> lock(memory_);
    for (auto &entry : stations_) {
        modbus_mapping_t *m = entry.second->map;
        // These addresses repeat the area bases in kAreas and must change with them. With live on,
        // each pass overwrites what the host wrote here. V0 wraps to 0 after 65536 steps.
        m->tab_registers[0x0200] = static_cast<uint16_t>(ms / 100);
        for (int i = 0; i < 6; ++i)
            m->tab_registers[0x4400 + i] = static_cast<uint16_t>(clock[i]);
        m->tab_registers[0x0000] = static_cast<uint16_t>(ramp < 1000 ? ramp : 2000 - ramp);
        m->tab_bits[0x4200] = 1;
        m->tab_bits[0x4201] = (ms / 500) % 2;
        m->tab_bits[0x4202] = (ms / 50) % 2;
        for (int i = 0; i < 8; ++i)
            m->tab_bits[0x0600 + i] = (ms / 500) % 8 == i;
    }
}

} // namespace lnsim
