// --http: a live page of the line served by ln-poll. The page's files are
// built into ln-poll; its updates go to each viewer as server-sent events
// (one-way, plain HTTP, reconnected by the browser by itself), one event
// per poll pass; a write typed into a cell is a POST.
//
// Bounded in every part: at most maxViewers pages at once, each with a
// queue of at most queueLength updates; a page that stops reading is
// dropped when its queue is full. The updates are built on a thread of
// their own, once per pass however many pages are open, so the poll loop
// only notes that a pass ended.
#ifndef LN_POLL_WEB_SERVICE_H
#define LN_POLL_WEB_SERVICE_H

#include "engine_view.h"
#include "http_server.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lnpoll {

struct WebConfig
{
    std::string address = "127.0.0.1";
    int port = 0;
    bool writes = false;  // --http-writes
    int maxViewers = 8;
    int queueLength = 16;
};

// What the page's viewers did so far.
struct WebStats
{
    int viewers = 0;            // open now
    int64_t opened = 0;         // pages that ever connected
    int64_t refused = 0;        // turned away: too many, a wrong host
    int64_t dropped = 0;        // stopped reading, their queue full
    int64_t writesRefused = 0;  // no token, a wrong one, another origin
};

class WebService : public EngineObserver
{
public:
    WebService(PollEngine &engine, const std::vector<Variable> &reads, WebConfig config);
    ~WebService();
    WebService(const WebService &) = delete;
    WebService &operator=(const WebService &) = delete;

    // Listens, and observes the engine from here on; false with a message.
    bool start(std::string *message);
    int port() const { return http_.port(); }
    // The token a write needs (empty without --http-writes).
    const std::string &token() const { return token_; }

    // The engine's observer: keeps the completions of the page's writes
    // (on the cycle thread), returns the others.
    void wrote(const Variable &, int) override { }
    void exchanged(const Exchange &) override { }
    std::vector<Completion> completed(const std::vector<Completion> &all) override;
    // A pass ended: the pages get it.
    void passed(const PassResult &r) override;
    // Told of each write from the page as it finishes, on the cycle thread
    // (where ln-poll reports its own): the write as ln-poll writes one
    // ("V5=123"), and whether it was done (else given up).
    std::function<void(const std::string &, bool)> onWriteFinished;
    WebStats stats() const;

private:
    struct Viewer
    {
        std::deque<std::shared_ptr<const std::string>> queue;
        bool dropped = false;
    };
    struct PageWrite
    {
        int id;  // the engine's
        std::string text;
        std::string state;  // "pending", "done", "given up"
    };
    class EventStream;

    lnweb::Reply answer(const lnweb::Request &request, std::unique_ptr<lnweb::Stream> *stream);
    lnweb::Reply openEvents(std::unique_ptr<lnweb::Stream> *stream);
    lnweb::Reply takeWrite(const lnweb::Request &request);
    void publish();
    std::string writesJson() const;  // under lock_

    PollEngine &engine_;
    bool observing_ = false;
    EngineView view_;
    const WebConfig config_;
    std::string token_;
    std::string layout_;
    lnweb::HttpServer http_;

    mutable std::mutex lock_;          // guards what follows
    std::condition_variable changed_;  // a pass, a write finished, a viewer's queue, the end
    bool closing_ = false;
    bool passNoted_ = false;
    long pass_ = 0;
    PassResult result_;
    std::list<std::shared_ptr<Viewer>> viewers_;
    std::deque<PageWrite> writes_;  // the latest, at most kKeptWrites
    WebStats stats_;
    std::thread publisher_;
};

}  // namespace lnpoll

#endif
