#include "ln_sim.h"

#include "line_format.h"
#include "modbus_frame.h"

#include <modbus.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace lnsim {

namespace {

const size_t kMaxFrame = 256;
// How often a line that went away is looked at again: rarely enough to cost
// nothing, often enough that a host coming back is served at once.
const Milliseconds kLineCheck(150);
const int kBusyException = 0x06;
// TCP: clients served at once, and how long the rest of a request that has
// begun may take to come before its bytes are dropped. A stream has no gaps
// that end a frame, only lengths; a function whose length is unknown is
// taken as what has come once the client pauses.
const size_t kMaxTcpClients = 16;
const Milliseconds kTcpRequestLimit(1000);

// The controller's own account of its memory, kept apart from the driver's
// table so that each checks the other; in the same order, so the tools list
// the areas alike.
const std::vector<Area> kAreas = {
    { "X", AreaKind::Bit, 0x0000, 1024, false },
    { "Y", AreaKind::Bit, 0x0600, 1024, true },
    { "M", AreaKind::Bit, 0x0C00, 12288, true },  // 0..12286, widened to whole bytes
    { "SM", AreaKind::Bit, 0x4200, 216, true },   // 0..214, widened to whole bytes
    { "S", AreaKind::Bit, 0x7000, 2048, true },
    { "T", AreaKind::Bit, 0x3C00, 1024, true },
    { "C", AreaKind::Bit, 0x4000, 256, true },
    { "V", AreaKind::Word, 0x0200, 14847, true },
    { "AI", AreaKind::Word, 0x0000, 256, false },
    { "AQ", AreaKind::Word, 0x0100, 256, true },
    { "TCV", AreaKind::Word, 0x3C00, 1024, true },
    { "CCV", AreaKind::Word, 0x4000, 256, true },
    { "SV", AreaKind::Word, 0x4400, 154, true },
};

int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<Milliseconds>(Clock::now() - t).count();
}

bool HungUp(short revents)
{
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN);
}

std::vector<uint8_t> IllegalFunctionReply(int station, int function)
{
    return lnserial::WithCrc(std::vector<uint8_t>{ static_cast<uint8_t>(station), static_cast<uint8_t>(function | 0x80),
                                                    MODBUS_EXCEPTION_ILLEGAL_FUNCTION });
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
    for (const Area &a : kAreas) {
        if (a.kind == kind && address >= a.base && address + count <= a.base + a.size)
            return &a;
    }
    return nullptr;
}

bool Supported(int function)
{
    return function == 0x01 || function == 0x03 || function == 0x05 || function == 0x06 || function == 0x0F
        || function == 0x10;
}

// Illegal data address for a request the controller has no memory for (or
// a write to its inputs), else 0.
int AddressRefusal(const uint8_t *req)
{
    const int function = req[1];
    const int address = (req[2] << 8) | req[3];
    const int value = (req[4] << 8) | req[5];
    const bool write = function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
    const bool single = function == 0x05 || function == 0x06;
    const AreaKind kind = (function == 0x01 || function == 0x05 || function == 0x0F) ? AreaKind::Bit : AreaKind::Word;
    const int count = single ? 1 : value;
    // Quantities out of Modbus's limits are libmodbus's to refuse (0x03);
    // a quantity it accepts must still lie inside one area.
    const int limit = function == 0x01 ? 2000 : function == 0x03 ? 125 : function == 0x0F ? 1968 : 123;
    if (single || (count >= 1 && count <= limit)) {
        const Area *area = AreaHolding(kind, address, count);
        if (!area || (write && !area->writable))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    return 0;
}

void DrainFd(int fd)
{
    uint8_t junk[512];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

const std::vector<Area> &Areas()
{
    return kAreas;
}

const Area *FindArea(const std::string &name)
{
    for (const Area &a : kAreas) {
        if (name == a.name)
            return &a;
    }
    return nullptr;
}

namespace {

// Coils or holding registers the mapping must cover: up to the end of the
// highest area of the table.
int SpaceOf(AreaKind kind)
{
    int end = 0;
    for (const Area &a : kAreas) {
        if (a.kind == kind && a.base + a.size > end)
            end = a.base + a.size;
    }
    return end;
}

} // namespace

struct Simulator::TcpClient
{
    int fd = -1;
    std::vector<uint8_t> pending;
    Clock::time_point lastByte;
};

struct Simulator::Station
{
    modbus_mapping_t *map = nullptr;
    Station() { map = modbus_mapping_new(SpaceOf(AreaKind::Bit), 0, SpaceOf(AreaKind::Word), 0); }
    ~Station() { modbus_mapping_free(map); }
};

Simulator::Simulator(Options options) : options_(std::move(options))
{
    if (options_.stations.empty())
        options_.stations.push_back(1);
    for (int s : options_.stations)
        stations_[s].reset(new Station);
    start_ = Clock::now();
}

Simulator::~Simulator()
{
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
    if (ctx_)
        modbus_free(ctx_);  // its socket is pairFd_[1], closed below
    for (const auto &client : clients_)
        close(client->fd);
    for (int fd : { lineFd_, ptySlaveFd_, listenFd_, pairFd_[0], pairFd_[1] }) {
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
    modbus_set_socket(ctx_, pairFd_[1]);
    modbus_set_byte_timeout(ctx_, 0, 5000);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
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
    kind_ = LineKind::PtyMaster;
    lineFd_ = master;
    if (options_.holdPtySlave)
        ptySlaveFd_ = slave;
    else
        close(slave);
    devicePath_ = name;
    return setUpModbus(error);
}

bool Simulator::openDevice(const std::string &path, int baud, char parity, int stopBits, std::string *error)
{
    if (!lnserial::BaudSupported(baud)) {
        *error = "unsupported baud rate " + std::to_string(baud);
        return false;
    }
    baud_ = baud;
    parity_ = parity;
    stopBits_ = stopBits;
    devicePath_ = path;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (!configureDevice(fd, error)) {
        close(fd);
        return false;
    }
    options_.baud = baud;
    kind_ = LineKind::Device;
    lineFd_ = fd;
    return setUpModbus(error);
}

bool Simulator::configureDevice(int fd, std::string *error)
{
    const std::string &path = devicePath_;
    std::string why;
    if (!lnserial::ApplyRaw(fd, lineFormat(), &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

lnserial::LineFormat Simulator::lineFormat() const
{
    lnserial::LineFormat f;
    f.baud = baud_;
    f.parity = parity_;
    f.stopBits = stopBits_;
    return f;
}

bool Simulator::listenTcp(const std::string &address, int port, std::string *error)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
        *error = "bad TCP address '" + address + "' (a dotted IPv4 address, such as 127.0.0.1)";
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof at;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0
        || listen(listenFd_, 4) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    tcpPort_ = ntohs(at.sin_port);
    kind_ = LineKind::Tcp;
    devicePath_ = "tcp://" + address + ":" + std::to_string(tcpPort_);
    return setUpModbus(error);
}

void Simulator::stop()
{
    answering_ = false;
}

void Simulator::start()
{
    answering_ = true;
}

void Simulator::delayReplies(int ms, int count)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    delayMs_ = ms;
    delayCount_ = count;
}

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

void Simulator::setFaultRates(const FaultRates &rates, uint64_t seed)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    rates_ = rates;
    random_.seed(seed);
}

void Simulator::stallStation(int station)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    silentUntil_[station] = Clock::time_point::max();
}

void Simulator::resumeStation(int station)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    silentUntil_.erase(station);
}

void Simulator::restartStation(int station, Milliseconds down)
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    silentUntil_[station] = Clock::now() + down;
}

bool Simulator::silent(int number) const
{
    std::lock_guard<std::mutex> lock(faultsLock_);
    auto it = silentUntil_.find(number);
    return it != silentUntil_.end() && Clock::now() < it->second;
}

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
    if (!a || a->kind != AreaKind::Word || !s || address < 0 || address >= a->size)
        return -1;
    std::lock_guard<std::mutex> lock(memory_);
    return s->map->tab_registers[a->base + address];
}

bool Simulator::bit(const std::string &area, int address, int station) const
{
    const Area *a = FindArea(area);
    Station *s = this->station(station);
    if (!a || a->kind != AreaKind::Bit || !s || address < 0 || address >= a->size)
        return false;
    std::lock_guard<std::mutex> lock(memory_);
    return s->map->tab_bits[a->base + address] != 0;
}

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
    // The frame silence ends a request, in whole milliseconds rounded up.
    lnserial::LineFormat f = lineFormat();
    f.baud = options_.baud;
    const int64_t nsPerMs = 1000000;
    const int ms = static_cast<int>((lnserial::FrameSilenceNs(f) + nsPerMs - 1) / nsPerMs);
    return ms < options_.minGapMs ? options_.minGapMs : ms;
}

void Simulator::serve()
{
    std::vector<uint8_t> frame;
    while (!quit_) {
        tick();
        if (kind_ == LineKind::Tcp) {
            serveClients();
            continue;
        }
        if (!lineUp_) {
            lineUp_ = takeLineBack();
            continue;
        }
        switch (readFrame(frame)) {
        case ReadResult::Frame:
            handle(frame);
            break;
        case ReadResult::Gone:
            loseLine();
            break;
        case ReadResult::Nothing:
            break;
        }
    }
}

void Simulator::loseLine()
{
    lineUp_ = false;
    // A device is opened again by its path; a pty master stays ours and comes
    // back when a host opens the slave.
    if (kind_ != LineKind::PtyMaster && lineFd_ >= 0) {
        close(lineFd_);
        lineFd_ = -1;
    }
    held_.clear();
    heldReplies_ = 0;
    if (options_.onLineEvent)
        options_.onLineEvent("line gone: " + devicePath_);
}

// Waits at most one check interval for the line; true once it is back.
bool Simulator::takeLineBack()
{
    if (kind_ == LineKind::Device && lineFd_ < 0) {
        const int fd = open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        std::string ignored;
        if (fd >= 0 && !configureDevice(fd, &ignored)) {
            close(fd);
        } else if (fd >= 0) {
            lineFd_ = fd;
        }
    }
    if (lineFd_ >= 0) {
        // A hung-up line reports so at once, so this poll cannot be the wait.
        pollfd p = { lineFd_, POLLIN, 0 };
        if (poll(&p, 1, 0) >= 0 && !HungUp(p.revents)) {
            if (options_.onLineEvent)
                options_.onLineEvent("line back: " + devicePath_);
            return true;
        }
        if (kind_ == LineKind::Device) {
            close(lineFd_);
            lineFd_ = -1;
        }
    }
    pauseFor(kLineCheck);
    return false;
}

// One round over the TCP clients: new ones accepted, each one's bytes read,
// and every whole request among them answered to the client that sent it.
void Simulator::serveClients()
{
    std::vector<pollfd> p;
    p.push_back({ listenFd_, POLLIN, 0 });
    for (const auto &client : clients_)
        p.push_back({ client->fd, POLLIN, 0 });
    if (poll(p.data(), p.size(), 20) <= 0) {
        for (const auto &client : clients_)
            handleClient(*client);  // a request of unknown length, once the client paused
        return;
    }
    for (size_t i = clients_.size(); i-- > 0;) {
        TcpClient &client = *clients_[i];
        if (p[i + 1].revents && !readClient(client)) {
            close(client.fd);
            clients_.erase(clients_.begin() + static_cast<long>(i));
            if (options_.onLineEvent)
                options_.onLineEvent("client left " + devicePath_);
            continue;
        }
        handleClient(client);
    }
    if (p[0].revents & POLLIN)
        takeClient();
}

void Simulator::takeClient()
{
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (clients_.size() >= kMaxTcpClients) {
        close(fd);
        if (options_.onLineEvent)
            options_.onLineEvent("client refused: " + std::to_string(kMaxTcpClients) + " clients already on "
                                 + devicePath_);
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_ptr<TcpClient> client(new TcpClient);
    client->fd = fd;
    client->lastByte = Clock::now();
    clients_.push_back(std::move(client));
    if (options_.onLineEvent)
        options_.onLineEvent("client on " + devicePath_);
}

// False when the client has gone (end of stream or an error).
bool Simulator::readClient(TcpClient &client)
{
    uint8_t buf[kMaxFrame];
    for (;;) {
        const ssize_t n = recv(client.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            client.pending.insert(client.pending.end(), buf, buf + n);
            client.lastByte = Clock::now();
            // A client that sends without reading its answers is cut short
            // here rather than held in memory without bound.
            if (client.pending.size() > 16 * kMaxFrame)
                return false;
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

void Simulator::handleClient(TcpClient &client)
{
    std::vector<uint8_t> &in = client.pending;
    while (!in.empty()) {
        size_t length = ExpectedRequestLength(in);
        const bool unknownFunction = in.size() >= 2 && length == 0
            && !((in[1] == 0x0F || in[1] == 0x10) && in.size() < 7);
        const bool paused = Clock::now() - client.lastByte >= Milliseconds(gapMs());
        if (unknownFunction && paused)
            length = in.size() < kMaxFrame ? in.size() : kMaxFrame;
        if (length == 0 || in.size() < length) {
            if (Clock::now() - client.lastByte >= kTcpRequestLimit) {
                std::lock_guard<std::mutex> lock(memory_);
                ++stats_.badFrames;  // the rest never came
                in.clear();
            }
            return;
        }
        const std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
        lineFd_ = client.fd;  // the reply goes back the way the request came
        handle(frame);
        lineFd_ = -1;
    }
}

// One request off the line: it ends when its function says it is complete,
// or at the silent interval after the last byte.
Simulator::ReadResult Simulator::readFrame(std::vector<uint8_t> &frame)
{
    frame.clear();
    pollfd p = { lineFd_, POLLIN, 0 };
    const int r = poll(&p, 1, 20);
    if (r <= 0)
        return ReadResult::Nothing;
    if (HungUp(p.revents))
        return ReadResult::Gone;
    uint8_t buf[kMaxFrame];
    for (;;) {
        // Read no further than the request can reach, so one that follows
        // without a pause is not glued onto it.
        const size_t want = ExpectedRequestLength(frame);
        if (want && frame.size() >= want)
            return ReadResult::Frame;
        size_t room = kMaxFrame;
        if (frame.size() < 2)
            room = 2 - frame.size();
        else if (want)
            room = want - frame.size();
        else if ((frame[1] == 0x0F || frame[1] == 0x10) && frame.size() < 7)
            room = 7 - frame.size();
        const ssize_t n = read(lineFd_, buf, room > sizeof buf ? sizeof buf : room);
        if (n > 0) {
            if (frame.size() < kMaxFrame)
                frame.insert(frame.end(), buf, buf + n);
            continue;
        }
        // End of file (a terminal hung up) or an error other than "nothing
        // yet" (EIO: the far end of a pseudo-terminal closed) is a lost line.
        // A terminal set raw with no minimum also reads 0 when nothing
        // waits: only a hang-up tells the two apart. (TCP clients are read
        // by readClient.)
        const bool endOfFile = n == 0 && (p.revents & POLLHUP);
        if (endOfFile || (n < 0 && errno != EAGAIN && errno != EINTR))
            return ReadResult::Gone;
        p = { lineFd_, POLLIN, 0 };
        if (poll(&p, 1, gapMs()) <= 0 || !(p.revents & POLLIN))
            return frame.empty() ? ReadResult::Nothing : ReadResult::Frame;
    }
}

Simulator::Fault Simulator::drawFault(int number, int function)
{
    Fault fault = Fault::None;
    {
        std::lock_guard<std::mutex> lock(faultsLock_);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        if (rates_.drop > 0 && chance(random_) < rates_.drop)
            fault = Fault::Drop;
        else if (rates_.exception > 0 && chance(random_) < rates_.exception)
            fault = Fault::Exception;
        else if (rates_.corrupt > 0 && chance(random_) < rates_.corrupt)
            fault = Fault::Corrupt;
    }
    if (fault != Fault::None && options_.onFault) {
        char what[96];
        const char *name = fault == Fault::Drop ? "dropped the request" : fault == Fault::Exception
            ? "answered exception 06 (busy)" : "corrupted the reply";
        snprintf(what, sizeof what, "fault: %s (station %d, fn %02X)", name, number, function);
        options_.onFault(what);
    }
    return fault;
}

void Simulator::count(long Stats::*counter)
{
    std::lock_guard<std::mutex> lock(memory_);
    ++(stats_.*counter);
}

void Simulator::handle(const std::vector<uint8_t> &frame)
{
    const int number = frame[0];
    const bool broadcast = number == 0;
    if (!answering_ || (!broadcast && (!station(number) || silent(number))))
        return count(&Stats::ignored);
    if (!lnserial::CrcGood(frame.data(), frame.size()))
        return count(&Stats::badFrames);
    const int function = frame[1];
    const Fault fault = broadcast ? Fault::None : drawFault(number, function);
    if (fault == Fault::Drop)
        return count(&Stats::ignored);
    if (!Supported(function)) {
        // Built here: libmodbus adds 0x80 to the function byte, which wraps
        // for 0x80..0xFF into what reads as a data reply.
        count(&Stats::requests);
        if (!broadcast)
            sendReply(IllegalFunctionReply(number, function), fault == Fault::Corrupt);
        return;
    }

    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    int length = 0;
    if (!liftRequest(number, frame, req, &length))
        return;
    if (length <= 0)
        return count(&Stats::badFrames);
    const int exception = fault == Fault::Exception ? kBusyException : AddressRefusal(req);
    carryOut(number, req, length, exception);
    std::vector<uint8_t> reply = takeReply();
    if (!broadcast && !reply.empty())
        sendReply(std::move(reply), fault == Fault::Corrupt);
}

// libmodbus lifts the request from the socket pair and checks it again;
// false when it could not be handed over at all.
bool Simulator::liftRequest(int number, const std::vector<uint8_t> &frame, uint8_t *req, int *length)
{
    modbus_set_slave(ctx_, number);
    if (send(pairFd_[0], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return false;
    *length = modbus_receive(ctx_, req);
    DrainFd(pairFd_[1]);
    return true;
}

// The request is carried out (or refused) into the socket pair; a broadcast
// by every station that is not silent, and answered by none.
void Simulator::carryOut(int number, const uint8_t *req, int length, int exception)
{
    std::lock_guard<std::mutex> lock(memory_);
    ++stats_.requests;
    if (number == 0) {
        if (!exception) {
            for (auto &s : stations_) {
                if (!silent(s.first))
                    modbus_reply(ctx_, req, length, s.second->map);
            }
        }
    } else if (exception) {
        modbus_reply_exception(ctx_, req, exception);
    } else {
        modbus_reply(ctx_, req, length, station(number)->map);
    }
}

std::vector<uint8_t> Simulator::takeReply()
{
    std::vector<uint8_t> reply;
    uint8_t buf[512];
    ssize_t n;
    while ((n = recv(pairFd_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        reply.insert(reply.end(), buf, buf + n);
    return reply;
}

void Simulator::pauseFor(Milliseconds ms) const
{
    const Clock::time_point until = Clock::now() + ms;
    while (!quit_ && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), Milliseconds(10)));
}

void Simulator::sendReply(std::vector<uint8_t> reply, bool corrupt)
{
    int delay = 0, rateDelay = 0;
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(faultsLock_);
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
        rateDelay = static_cast<int>(rates_.delay.count());
        delay += rateDelay;
    }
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
    const int replies = 1 + heldReplies_;
    if (late) {
        reply.insert(reply.begin(), held_.begin(), held_.end());
        held_.clear();
        heldReplies_ = 0;
    }
    if (rateDelay > 0 && options_.onFault)
        options_.onFault("fault: delayed the reply by " + std::to_string(delay) + " ms (station "
                         + std::to_string(reply[late]) + ")");
    // A late controller is a busy one: nothing else is served meanwhile.
    pauseFor(Milliseconds(delay));
    if (!writeLine(reply))
        return;
    std::lock_guard<std::mutex> lock(memory_);
    stats_.replies += replies;
    if (reply.size() - late == 5 && (reply[late + 1] & 0x80))
        ++stats_.exceptions;
}

bool Simulator::writeLine(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    const Clock::time_point giveUp = Clock::now() + Milliseconds(1000);
    while (done < bytes.size() && !quit_ && Clock::now() < giveUp) {
        // send(), not write(), on a socket: a client gone meanwhile must not
        // raise SIGPIPE.
        const ssize_t n = kind_ == LineKind::Tcp
            ? send(lineFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
            : write(lineFd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;  // the line went away; the next read finds out
        } else {
            pollfd p = { lineFd_, POLLOUT, 0 };
            poll(&p, 1, 10);
        }
    }
    return done == bytes.size();
}

// Demo values, all derived from the time: a counter in V0 (every 100 ms), the
// clock in SV0..SV5, an analog ramp in AI0, SM0 always on, SM1 a 1 s clock,
// SM2 a 100 ms clock, and a running light over Y0..Y7.
void Simulator::tick()
{
    if (!options_.live)
        return;
    const int64_t ms = MsSince(start_);
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    const int clock[6] = { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec };
    const int ramp = static_cast<int>((ms / 10) % 2000);
    const int counter = FindArea("V")->base;
    const int clockRegisters = FindArea("SV")->base;
    const int analog = FindArea("AI")->base;
    const int specialBits = FindArea("SM")->base;
    const int outputs = FindArea("Y")->base;
    std::lock_guard<std::mutex> lock(memory_);
    for (auto &entry : stations_) {
        modbus_mapping_t *m = entry.second->map;
        m->tab_registers[counter] = static_cast<uint16_t>(ms / 100);
        for (int i = 0; i < 6; ++i)
            m->tab_registers[clockRegisters + i] = static_cast<uint16_t>(clock[i]);
        m->tab_registers[analog] = static_cast<uint16_t>(ramp < 1000 ? ramp : 2000 - ramp);
        m->tab_bits[specialBits] = 1;
        m->tab_bits[specialBits + 1] = (ms / 500) % 2;
        m->tab_bits[specialBits + 2] = (ms / 50) % 2;
        for (int i = 0; i < 8; ++i)
            m->tab_bits[outputs + i] = (ms / 500) % 8 == i;
    }
}

} // namespace lnsim
