// The one place that knows the embedded HTTP server (libmicrohttpd): a
// request comes in as plain fields, a reply goes out as a status, a type and
// a body, or as a stream its connection's own thread pulls from. A thread
// per connection, so that a stream may wait for its next bytes; the
// connections are bounded in number and in time without traffic.
#ifndef LN_POLL_HTTP_SERVER_H
#define LN_POLL_HTTP_SERVER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace lnweb {

struct Request
{
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // without the query
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // the few asked for in ServerConfig::headers, by that name
    bool bodyTooLong = false;                    // a body is never needed; a long one is refused
};

struct Reply
{
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The body of a reply that goes on as long as its client reads: next() is
// called on the connection's thread whenever the last bytes went out, may
// wait for more, and returns false to end the reply.
class Stream
{
public:
    virtual ~Stream() = default;
    virtual bool next(std::string *bytes) = 0;
};

struct ServerConfig
{
    std::string address = "127.0.0.1";  // IPv4
    int port = 0;                       // 0: any free one
    int connections = 16;               // at once; more are refused at accept
    int idleSeconds = 10;               // a connection silent this long is closed
    std::vector<std::string> headers;   // the request headers the handler reads
};

// Answers a request; sets *stream for a reply whose body is a stream.
using Handler = std::function<Reply(const Request &, std::unique_ptr<Stream> *stream)>;

class HttpServer
{
public:
    HttpServer(ServerConfig config, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens and serves on the server's own threads; false with a message.
    bool start(std::string *message);
    // Stops serving; every stream must return from next() for this to end.
    void stop();
    int port() const { return port_; }

private:
    friend struct ServerGlue;

    ServerConfig config_;
    Handler handler_;
    MHD_Daemon *daemon_ = nullptr;
    std::atomic<int> port_{ -1 };  // read by the connections' threads
};

}  // namespace lnweb

#endif
