/*
 * Runs libmicrohttpd behind HttpServer's plain Request and Reply. start() opens the daemon, which
 * calls Answer() several times for a request: first for the headers, then for pieces of the body,
 * and at the end to build a Request, run the handler and queue its Reply. A Call carries the
 * body's size between those calls until Completed() frees it. If the handler sets a stream, a Pull
 * owns it and ReadStream() sends what it yields.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace lnweb {

namespace {

// Bytes a request body may have before it is refused: no request needs one.
const size_t kBodyLimit = 4096;

// What one request gathers between libmicrohttpd's calls.
struct Call
{
    size_t bodyBytes = 0;
};

// The stream a reply pulls from, and what it has not sent yet.
struct Pull
{
    std::unique_ptr<Stream> stream;
    std::string left;
};

ssize_t ReadStream(void *cls, uint64_t, char *buf, size_t max)
{
    // next() is asked only once `left` has drained, so a long event goes out in parts: with 10000
    // bytes waiting and a max of 4000, three calls return 4000, 4000 and 2000. An empty string
    // from next() makes the loop ask again.
    Pull *p = static_cast<Pull *>(cls);
    while (p->left.empty()) {
        if (!p->stream->next(&p->left))
            return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const size_t n = std::min(max, p->left.size());
    std::memcpy(buf, p->left.data(), n);
    p->left.erase(0, n);
    return static_cast<ssize_t>(n);
}

void FreeStream(void *cls)
{
    delete static_cast<Pull *>(cls);
}

MHD_Result TakeArgument(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    (*static_cast<std::map<std::string, std::string> *>(cls))[key] = value != nullptr ? value : "";
    return MHD_YES;
}

void Completed(void *, MHD_Connection *, void **call, MHD_RequestTerminationCode)
{
    delete static_cast<Call *>(*call);
    *call = nullptr;
}

// A small send buffer per connection: a client that stops reading holds
// little of the kernel's memory, and its stream sees soon that it is stuck.
void Started(void *, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code)
{
    if (code != MHD_CONNECTION_NOTIFY_STARTED)
        return;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    const int bytes = 64 * 1024;
    setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

// Outside the unnamed namespace because HttpServer's friend declaration names lnweb::ServerGlue;
// it needs the private config_ and handler_.
struct ServerGlue
{
    static MHD_Result Answer(void *self, MHD_Connection *connection, const char *url, const char *method, const char *,
                             const char *, size_t *uploadSize, void **state)
    {
        HttpServer *server = static_cast<HttpServer *>(self);
        Call *call = static_cast<Call *>(*state);
        if (call == nullptr) {
            // The headers alone: the reply waits for the end of the body.
            *state = new Call;
            return MHD_YES;
        }
        // Zeroing *uploadSize tells the library the piece was consumed. The bytes are counted and
        // discarded, so a long body is not stored here; 4096 of them still pass, 4097 set
        // bodyTooLong below.
        if (*uploadSize != 0) {
            call->bodyBytes += *uploadSize;
            *uploadSize = 0;
            return MHD_YES;
        }
        Request request;
        request.method = method;
        request.path = url;
        request.bodyTooLong = call->bodyBytes > kBodyLimit;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, TakeArgument, &request.query);
        for (const std::string &name : server->config_.headers) {
            const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name.c_str());
            if (value != nullptr)
                request.headers[name] = value;
        }
        std::unique_ptr<Stream> stream;
        const Reply reply = server->handler_(request, &stream);
        MHD_Response *response = nullptr;
        if (stream) {
            Pull *pull = new Pull{ std::move(stream), std::string() };
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadStream, pull, FreeStream);
            // Without a response FreeStream() will not run, so the Pull is still ours to free.
            if (response == nullptr)
                delete pull;
        } else {
            // Copied, since `reply` is gone when Answer() returns and the bytes may go out later.
            response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
        }
        if (response == nullptr)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
        for (const auto &h : reply.headers)
            MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        // Drops our reference. A queued response keeps the library's own until it is finished
        // with; if queueing failed, this frees it together with its stream.
        MHD_destroy_response(response);
        return queued;
    }
};

HttpServer::HttpServer(ServerConfig config, Handler handler) : config_(std::move(config)), handler_(std::move(handler))
{
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(std::string *message)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(config_.port));
    // Takes dotted numbers and looks up no names, so even "localhost" fails here.
    if (inet_pton(AF_INET, config_.address.c_str(), &a.sin_addr) != 1) {
        *message = "no IPv4 address: " + config_.address;
        return false;
    }
    // ReadStream() may block in next(), which needs a thread per connection. `this` goes to
    // Answer() as a bare pointer, so the object must outlive the daemon; the destructor's stop()
    // sees to that.
    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0,
                               nullptr, nullptr, &ServerGlue::Answer, this, MHD_OPTION_SOCK_ADDR,
                               reinterpret_cast<sockaddr *>(&a), MHD_OPTION_CONNECTION_LIMIT,
                               static_cast<unsigned>(config_.connections), MHD_OPTION_CONNECTION_TIMEOUT,
                               static_cast<unsigned>(config_.idleSeconds), MHD_OPTION_NOTIFY_COMPLETED, &Completed,
                               nullptr, MHD_OPTION_NOTIFY_CONNECTION, &Started, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *message = "cannot listen on " + config_.address + ":" + std::to_string(config_.port)
                 + " (in use, or not an address of this machine)";
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : config_.port;
    return true;
}

void HttpServer::stop()
{
    if (daemon_ != nullptr) {
        // Waits for the connections' threads, hence the need for streams to return first; the null
        // afterwards makes a second stop() do nothing.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

}  // namespace lnweb
