/*
 * Answers Modbus TCP requests from a single-threaded loop over non-blocking sockets, taking reads
 * from the backend's mirror when it can and queueing the rest with the backend. The caller opens
 * the server once, then polls what descriptors() lists until nextDeadlineNs() at the latest and
 * calls service(). Bytes go from a client's input buffer through parse() and handle() to its
 * output buffer; a queued request rests in waiting_ until complete() or expire() settles it.
 * Clients and waiting requests are tied by client id, so either can go first. The state has no
 * lock, so calls other than wake() belong to one thread.
 */
#include "modbus_tcp_server.h"

#include "modbus_rtu.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lngateway {

namespace {

// Bytes read from a client at most before its frames are parsed: a few
// whole frames, so one client cannot hold the reactor for long.
const size_t kInputBound = 4 * kMaxMbapFrameBytes;
// Taken off the answer time in handle(): with the default 3 s, a request falls due 2.98 s after
// the time given to the turn that read it.
const int64_t kAnswerMarginNs = 20 * 1000000;

std::string PeerName(const sockaddr_in &a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

void Add(ClientStats *sum, const ClientStats &c)
{
    sum->requests += c.requests;
    sum->fromMirror += c.fromMirror;
    sum->once += c.once;
    sum->writes += c.writes;
    sum->exceptions += c.exceptions;
    sum->notValid += c.notValid;
    sum->busy += c.busy;
    sum->bytesIn += c.bytesIn;
    sum->bytesOut += c.bytesOut;
}

} // namespace

struct Server::Client
{
    int fd = -1;
    bool open = true;
    // Accepted, or its last whole request: bytes alone keep no client, so
    // one byte now and then cannot hold a place for ever.
    int64_t lastNs = 0;
    int waiting = 0;        // its requests the backend holds
    bool reserved = false;  // one of them is in its own place
    std::string closing;    // a frame broke MBAP: closed once the answers before it are sent
    std::vector<uint8_t> in, out;
    size_t outSent = 0;
    ClientStats stats;
};

Server::Server(ServerConfig config, Backend *backend) : config_(std::move(config)), backend_(backend) { }

Server::~Server()
{
    for (auto &c : clients_)
        ::close(c->fd);
    if (listen_ >= 0)
        ::close(listen_);
    if (wake_ >= 0)
        ::close(wake_);
}

// Descriptors made here are closed by the destructor, also when a later step fails. The address
// must be in digits, as inet_pton() does not resolve a name such as localhost.
bool Server::open(std::string *message)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(config_.port));
    if (inet_pton(AF_INET, config_.address.c_str(), &a.sin_addr) != 1) {
        *message = "no IPv4 address: " + config_.address;
        return false;
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (wake_ < 0 || listen_ < 0) {
        *message = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) {
        *message = config_.address + ":" + std::to_string(config_.port) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the kernel picks one, so the bound port is read back.
    socklen_t size = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &size);
    port_ = ntohs(a.sin_port);
    return true;
}

// service() tries every open client whatever poll() reported, so these events only decide when the
// caller wakes. POLLOUT is asked just while bytes are pending, as a writable socket would
// otherwise end each wait at once.
void Server::descriptors(std::vector<pollfd> *fds) const
{
    fds->clear();
    fds->push_back({ listen_, POLLIN, 0 });
    fds->push_back({ wake_, POLLIN, 0 });
    for (const auto &c : clients_) {
        short events = 0;
        // A client that does not read its replies is read no more either.
        if (c->out.size() - c->outSent < config_.outputBound)
            events |= POLLIN;
        if (c->outSent < c->out.size())
            events |= POLLOUT;
        fds->push_back({ c->fd, events, 0 });
    }
}

int64_t Server::nextDeadlineNs() const
{
    // The same instant as the idle test in service(): a last request at 5 s and an idleNs of 60 s
    // give 65 s. A client with requests waiting has no idle deadline.
    int64_t next = INT64_MAX;
    for (const auto &c : clients_) {
        if (c->waiting == 0)
            next = std::min(next, c->lastNs + config_.idleNs);
    }
    for (const auto &w : waiting_)
        next = std::min(next, w.second.deadlineNs);
    return next;
}

void Server::wake() const
{
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // The counter is full: a wake-up is pending anyway.
    }
}

void Server::log(const std::string &line)
{
    if (onLog)
        onLog(line);
}

void Server::service(int64_t nowNs)
{
    nowNs_ = nowNs;
    uint64_t count;
    // Sets the counter back to zero, and must come before takeFinished(): a completion added after
    // that call then leaves its wake-up pending for the next turn, where a later read would
    // swallow it.
    if (read(wake_, &count, sizeof count) < 0) {
        // Nothing was pending.
    }
    accept(nowNs);
    finished_.clear();
    backend_->takeFinished(&finished_);
    // Before expire(), so that a request already finished gets its result and is not withdrawn;
    // before the clients' loop, so that writeTo() sends the answers in this turn and requests read
    // now find the freed places.
    for (const FinishedRequest &done : finished_)
        complete(done);
    expire(nowNs);
    for (size_t i = 0; i < clients_.size(); ++i) {
        Client &c = *clients_[i];
        if (c.open)
            readFrom(c, nowNs);
        if (c.open)
            writeTo(c, nowNs);
        if (c.open && c.waiting == 0 && nowNs - c.lastNs >= config_.idleNs) {
            ++stats_.idleClosed;
            close(c, "idle for " + std::to_string(config_.idleNs / 1000000) + " ms");
        }
    }
    // Closed clients go once the turn is over; their waiting requests stay
    // in waiting_ until the backend finishes them, so the bound holds.
    for (size_t i = 0; i < clients_.size();) {
        if (clients_[i]->open) {
            ++i;
            continue;
        }
        Add(&stats_.departed, clients_[i]->stats);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Server::accept(int64_t nowNs)
{
    for (;;) {
        sockaddr_in peer;
        socklen_t size = sizeof peer;
        const int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (static_cast<int>(clients_.size()) >= config_.maxClients)
            makeRoom();
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::unique_ptr<Client> c(new Client);
        c->fd = fd;
        c->lastNs = nowNs;
        c->stats.id = nextId_++;
        c->stats.peer = PeerName(peer);
        clients_.push_back(std::move(c));
        ++stats_.accepted;
    }
}

// A new client is served: the one that asked nothing for longest goes, one
// with requests waiting only when every client has some. Clients that
// connect and go quiet cannot lock the others out that way.
void Server::makeRoom()
{
    Client *silent = nullptr;
    for (auto &c : clients_) {
        if (!c->open)
            continue;
        // Waiting counts first, time second: a client with nothing waiting that last asked at 50 s
        // goes before one with a request waiting since 10 s. On a tie the earlier in the list
        // goes.
        if (silent == nullptr || (c->waiting > 0) < (silent->waiting > 0)
            || ((c->waiting > 0) == (silent->waiting > 0) && c->lastNs < silent->lastNs))
            silent = c.get();
    }
    if (silent == nullptr)
        return;
    ++stats_.refused;
    close(*silent, "closed: " + std::to_string(config_.maxClients)
                       + " clients connected; the one silent longest makes room for a new one");
    // Gone at once, so that the count holds for the next accept of this turn.
    for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].get() == silent) {
            Add(&stats_.departed, silent->stats);
            clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void Server::readFrom(Client &c, int64_t nowNs)
{
    while (c.open && c.out.size() - c.outSent < config_.outputBound) {
        const size_t had = c.in.size();
        // recv() into no space would return 0, which below means that the peer closed. The bound
        // is 4 * 260 = 1040 bytes and a frame has at most 260, so a full buffer holds something to
        // parse.
        if (had >= kInputBound)
            return;  // frames wait for room in the output
        c.in.resize(kInputBound);
        const ssize_t n = recv(c.fd, c.in.data() + had, kInputBound - had, 0);
        c.in.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) {
            close(c, "");
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                close(c, std::string("closed: ") + std::strerror(errno));
            return;
        }
        c.stats.bytesIn += n;
        const int64_t before = c.stats.requests;
        parse(c);
        if (c.stats.requests != before)
            c.lastNs = nowNs;
        if (had + static_cast<size_t>(n) < kInputBound)
            return;  // the socket is drained
    }
}

void Server::parse(Client &c)
{
    size_t at = 0;
    // Tested before each frame, so one reply may cross the bound: by default 2079 pending bytes
    // still let a frame be handled, 2080 do not.
    while (c.open && c.out.size() - c.outSent < config_.outputBound) {
        size_t length = 0;
        std::string why;
        const Frame frame = PeekFrame(c.in.data() + at, c.in.size() - at, &length, &why);
        if (frame == Frame::Partial)
            break;
        if (frame == Frame::BadProtocol || frame == Frame::BadLength) {
            // The stream cannot be framed past here; what came before it
            // is answered first.
            ++stats_.malformed;
            c.closing = "closed: " + why;
            break;
        }
        ClientRequest request;
        ++c.stats.requests;
        if (frame == Frame::BadPdu) {
            DecodeHead(c.in.data() + at, &request);
            at += length;
            exception(c, request, lnmodbus::kIllegalDataValue);
            continue;
        }
        Decode(c.in.data() + at, length, &request);
        at += length;
        handle(c, request);
    }
    // One erase for all frames handled, which leaves a partial one at the front: two frames of 12
    // bytes and 5 bytes of a third make at 24 and leave 5.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    if (c.closing.empty())
        return;
    c.in.clear();
    while (c.outSent < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        c.outSent += static_cast<size_t>(n);
        c.stats.bytesOut += n;
    }
    close(c, c.closing);
}

void Server::exception(Client &c, const ClientRequest &request, int code)
{
    ++c.stats.exceptions;
    if (code == lnmodbus::kGatewayTargetFailed)
        ++c.stats.notValid;
    if (code == lnmodbus::kServerDeviceBusy)
        ++c.stats.busy;
    AppendException(request, code, &c.out);
}

// A request ends either as a reply appended to c.out here or as an entry in waiting_. A mirror
// read can thus be answered before an earlier write, and the client matches replies by
// transaction.
void Server::handle(Client &c, const ClientRequest &request)
{
    const Target target = Map(request);
    if (target.exception != 0) {
        exception(c, request, target.exception);
        return;
    }
    // With unit 255 mapped to 3, the backend sees station 3 while request keeps 255 for the reply.
    const auto mapped = config_.units.find(request.unit);
    const int station = mapped != config_.units.end() ? mapped->second : request.unit;
    if (!lnmodbus::IsStation(station) || !backend_->servesStation(station)) {
        exception(c, request, lnmodbus::kGatewayPathUnavailable);
        return;
    }
    const bool read = lnmodbus::IsReadFunction(request.function);
    if (read) {
        std::vector<uint16_t> values;
        const Lookup found = backend_->lookup(station, target.area, target.address, target.count, &values);
        if (found == Lookup::Values && values.size() == static_cast<size_t>(target.count)) {
            ++c.stats.fromMirror;
            AppendReadReply(request, values, &c.out);
            return;
        }
        // Left here are NotValid, and Values with another count than asked; neither is served as
        // data. The other two go on to be read over the line.
        if (found != Lookup::NotPolled && found != Lookup::ReadThrough) {
            exception(c, request, lnmodbus::kGatewayTargetFailed);
            return;
        }
    }
    const bool reserved = !c.reserved;
    // A request in the client's own place skips both bounds. c.waiting counts that place too: with
    // the default 8, a client holding its own place and seven shared ones is refused a ninth.
    if (!reserved && (shared_ >= config_.maxWaiting || c.waiting >= config_.maxWaitingPerClient)) {
        exception(c, request, lnmodbus::kServerDeviceBusy);
        return;
    }
    const int id = read ? backend_->queueOnce(station, target.area, target.address, target.count)
                        : backend_->queueWrite(station, target.area, target.address, request.values);
    if (id == kLinkDown) {
        exception(c, request, lnmodbus::kGatewayTargetFailed);
        return;
    }
    // An id still in waiting_ is refused as well, since storing it would overwrite the other
    // request's entry, whose client would get no answer.
    if (id < 0 || waiting_.count(id) != 0) {
        exception(c, request, lnmodbus::kServerDeviceBusy);
        return;
    }
    ++(read ? c.stats.once : c.stats.writes);
    ++c.waiting;
    if (reserved)
        c.reserved = true;
    else
        ++shared_;
    // Acted on a little early, so that the answer is with the client by
    // the deadline by its own clock too.
    const int64_t deadline = config_.answerNs > 0 ? nowNs_ + config_.answerNs - kAnswerMarginNs : INT64_MAX;
    waiting_[id] = Waiting{ c.stats.id, request, station, target, read, reserved, deadline };
    stats_.waiting = static_cast<int>(waiting_.size());
}

// Skips closed clients, which may stay in the list until the turn ends. Ids count up and are not
// reused as descriptors are, so a newcomer does not get an old client's answer.
Server::Client *Server::find(int id)
{
    for (auto &c : clients_) {
        if (c->stats.id == id && c->open)
            return c.get();
    }
    return nullptr;
}

// A request leaves waiting_: its place, and its client's count, are free.
void Server::release(const Waiting &w, Client *c)
{
    // Given back even when the client has gone, or shared_ would creep up to maxWaiting and leave
    // each client its own place alone.
    if (!w.reserved)
        --shared_;
    if (c == nullptr)
        return;
    --c->waiting;
    if (w.reserved)
        c->reserved = false;
}

// Requests past the answer deadline: one the backend takes back is answered
// 0x0B now; one already on the line is answered when it is judged.
void Server::expire(int64_t nowNs)
{
    for (auto w = waiting_.begin(); w != waiting_.end();) {
        if (w->second.deadlineNs > nowNs) {
            ++w;
            continue;
        }
        // On false, INT64_MAX takes the request out of nextDeadlineNs(), where a deadline in the
        // past would end each of the caller's waits at once.
        if (!backend_->withdraw(w->first)) {
            w->second.deadlineNs = INT64_MAX;
            ++w;
            continue;
        }
        const Waiting gone = w->second;
        w = waiting_.erase(w);
        Client *c = find(gone.client);
        release(gone, c);
        ++stats_.overdue;
        if (c != nullptr)
            exception(*c, gone.request, lnmodbus::kGatewayTargetFailed);
    }
    stats_.waiting = static_cast<int>(waiting_.size());
}

void Server::complete(const FinishedRequest &done)
{
    const auto w = waiting_.find(done.id);
    if (w == waiting_.end())
        return;
    const Waiting waiting = w->second;
    waiting_.erase(w);
    stats_.waiting = static_cast<int>(waiting_.size());
    Client *c = find(waiting.client);
    release(waiting, c);
    if (c == nullptr)
        return;
    if (!done.done)
        exception(*c, waiting.request, lnmodbus::kGatewayTargetFailed);
    else if (!waiting.read)
        AppendWriteReply(waiting.request, &c->out);
    else if (done.values.size() == static_cast<size_t>(waiting.request.quantity))
        AppendReadReply(waiting.request, done.values, &c->out);
    else
        exception(*c, waiting.request, lnmodbus::kGatewayTargetFailed);
}

void Server::writeTo(Client &c, int64_t nowNs)
{
    for (;;) {
        while (c.outSent < c.out.size()) {
            // MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE,
            // which by default ends the process. When the socket is full, outSent marks where the
            // next turn goes on.
            const ssize_t n = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    close(c, std::string("closed: ") + std::strerror(errno));
                return;
            }
            c.outSent += static_cast<size_t>(n);
            c.stats.bytesOut += n;
        }
        c.out.clear();
        c.outSent = 0;
        // Frames that waited for room in the output go on now.
        const int64_t before = c.stats.requests;
        // These bytes have left the socket already, so poll() would not report them again. The
        // loop then sends the replies they produced and ends once parse() adds none.
        parse(c);
        if (c.stats.requests != before)
            c.lastNs = nowNs;
        if (!c.open || c.out.empty())
            return;
    }
}

// Marks the client without erasing it, as callers still use the reference. An empty why, from a
// peer that closed by itself, is not logged.
void Server::close(Client &c, const std::string &why)
{
    if (!c.open)
        return;
    if (!why.empty())
        log("gateway: client " + std::to_string(c.stats.id) + " (" + c.stats.peer + ") " + why);
    ::close(c.fd);
    c.open = false;
    c.fd = -1;
}

ServerStats Server::stats() const
{
    ServerStats s = stats_;
    for (const auto &c : clients_) {
        s.clients.push_back(c->stats);
        s.clients.back().held = c->out.size() - c->outSent >= config_.outputBound;
    }
    return s;
}

} // namespace lngateway
