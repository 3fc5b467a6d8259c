/*
 * Serves the live page: WebService observes the engine, keeps the latest pass result and fans it
 * out to the open pages. The engine's thread calls passed() and completed(), which update state
 * under lock_ and signal changed_. publish(), on its own thread, turns that state into one event
 * for the viewers' queues, and an EventStream on a connection's thread sends from its queue.
 * Requests arrive in answer(), which hands out page files, opens event streams or takes writes.
 * lock_ is not recursive, so code holding it must not call anything that takes it.
 */
#include "web_service.h"

#include "page_files.h"
#include "web_access.h"

#include <chrono>
#include <cstdlib>

namespace lnpoll {

namespace {

const size_t kKeptWrites = 32;  // the page's writes listed, the latest
// A comment line keeps a quiet stream alive, and finds a viewer gone.
const auto kKeepAlive = std::chrono::seconds(2);
// The state goes out again this long after the last, passes or not.
const auto kAgain = std::chrono::milliseconds(500);

lnweb::Reply Text(int status, const std::string &body)
{
    lnweb::Reply r;
    r.status = status;
    r.body = body + "\n";
    return r;
}

// The page's own files only, and never in a frame of another site, which
// could trick a click into a write.
void Guard(lnweb::Reply *r)
{
    r->headers.emplace_back("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    r->headers.emplace_back("X-Content-Type-Options", "nosniff");
    r->headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

// One open page's connection. The Viewer is shared with viewers_, so after publish() has erased it
// from the list this stream can still read `dropped` and end.
class WebService::EventStream : public lnweb::Stream
{
public:
    EventStream(WebService &service, std::shared_ptr<Viewer> viewer) : service_(service), viewer_(std::move(viewer)) { }
    ~EventStream() override
    {
        // Whoever destroys the stream must not hold lock_. A dropped viewer has left the list
        // already, and remove() then finds nothing.
        std::lock_guard<std::mutex> hold(service_.lock_);
        service_.viewers_.remove(viewer_);
        service_.stats_.viewers = static_cast<int>(service_.viewers_.size());
    }
    bool next(std::string *bytes) override
    {
        // A browser that reconnects, after the 1000 ms asked for here, gets a new EventStream and
        // so the layout again. layout_ is fixed at construction and needs no lock.
        if (!layoutSent_) {
            layoutSent_ = true;
            *bytes = "retry: 1000\nevent: layout\ndata: " + service_.layout_ + "\n\n";
            return true;
        }
        std::unique_lock<std::mutex> hold(service_.lock_);
        // Two seconds without an event return a comment line, which the browser ignores; that is
        // well within the 10 idle seconds the constructor sets, so a quiet stream is not timed
        // out.
        service_.changed_.wait_for(hold, kKeepAlive,
                                   [this] { return service_.closing_ || viewer_->dropped || !viewer_->queue.empty(); });
        if (service_.closing_ || viewer_->dropped)
            return false;
        if (viewer_->queue.empty()) {
            *bytes = ": still here\n\n";
            return true;
        }
        *bytes = *viewer_->queue.front();
        viewer_->queue.pop_front();
        return true;
    }

private:
    WebService &service_;
    std::shared_ptr<Viewer> viewer_;
    bool layoutSent_ = false;
};

// Members are initialised in the order the class declares them: layout_ reads view_ and config_,
// and http_ reads config_, so those must stay declared first. The handler cannot run before
// start(). Eight connections beyond maxViewers leave room for files and writes while the viewer
// slots are full.
WebService::WebService(PollEngine &engine, const std::vector<Variable> &reads, WebConfig config)
    : engine_(engine),
      view_(engine, reads),
      config_(std::move(config)),
      layout_(view_.layoutJson(config_.writes)),
      http_(
          lnweb::ServerConfig{
              config_.address, config_.port, config_.maxViewers + 8, 10, { "Host", "Origin", "X-LN-Token" } },
          [this](const lnweb::Request &request, std::unique_ptr<lnweb::Stream> *stream) {
              return answer(request, stream);
          })
{
}

// The order matters: the engine is detached first, then closing_ is set and signalled so that
// waiting streams return from next(), without which http_.stop() would not end. lock_ is released
// before stop(), because the streams torn down there take it in their destructors.
WebService::~WebService()
{
    if (observing_)
        engine_.unobserve(this);
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    http_.stop();
    if (publisher_.joinable())
        publisher_.join();
}

// The token and the observing come before listening, because a request may arrive as soon as the
// port is open. If listening fails, observing_ stays set and the destructor detaches from the
// engine.
bool WebService::start(std::string *message)
{
    if (config_.writes) {
        token_ = lnweb::NewToken();
        if (token_.empty()) {
            *message = "no random numbers from the kernel for the write token";
            return false;
        }
    }
    if (!engine_.observe(this)) {
        *message = "the engine has no room for another observer";
        return false;
    }
    observing_ = true;
    if (!http_.start(message))
        return false;
    publisher_ = std::thread([this] { publish(); });
    return true;
}

void WebService::passed(const PassResult &r)
{
    {
        // Just a copy under the lock, so the engine's thread does not wait for JSON. Several
        // passes during one build leave a single note, and the pages get the latest.
        std::lock_guard<std::mutex> hold(lock_);
        ++pass_;  // as ln-poll counts them: every pass is one of its loop
        result_ = r;
        passNoted_ = true;
    }
    changed_.notify_all();
}

void WebService::publish()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Ages are judged when shown: a pass that takes long (a station
        // silent, a cable pulled) still greys what grew too old meanwhile.
        const bool noted = changed_.wait_for(hold, kAgain, [this] { return closing_ || passNoted_; });
        if (closing_)
            return;
        passNoted_ = false;
        // Nothing is built while no page is open, nor on a mere timeout before the first pass.
        // Once a pass has run, openEvents() sets passNoted_ again for a page that comes later.
        if (viewers_.empty() || (!noted && pass_ == 0))
            continue;
        // Copied so that stateJson() can run without lock_ while the engine reports a new pass;
        // what is noted meanwhile is picked up at the next wait.
        const long pass = pass_;
        const PassResult r = result_;
        hold.unlock();
        std::string state = view_.stateJson(pass, r);
        hold.lock();
        state.pop_back();  // the closing brace: the page's writes go inside
        state += ",\"writes\":" + writesJson() + ",\"viewers\":" + std::to_string(viewers_.size())
               + ",\"dropped\":" + std::to_string(stats_.dropped) + "}";
        auto event = std::make_shared<const std::string>("data: " + state + "\n\n");
        for (auto it = viewers_.begin(); it != viewers_.end();) {
            Viewer &v = **it;
            // With the default length of 16, a page with 16 events unsent is dropped by the next
            // one. The event is one shared string, so the queues hold pointers, not copies.
            if (v.queue.size() < static_cast<size_t>(config_.queueLength)) {
                v.queue.push_back(event);
                ++it;
                continue;
            }
            // Its slot is free at once; its connection ends at its next
            // read, or when it has been silent too long.
            v.dropped = true;
            v.queue.clear();
            ++stats_.dropped;
            it = viewers_.erase(it);
        }
        stats_.viewers = static_cast<int>(viewers_.size());
        changed_.notify_all();
    }
}

std::string WebService::writesJson() const
{
    std::string s = "[";
    for (const PageWrite &w : writes_)
        s += (s.size() > 1 ? "," : "")
           + ("{\"id\":" + std::to_string(w.id) + ",\"text\":" + JsonString(w.text)
              + ",\"state\":" + JsonString(w.state) + "}");
    return s + "]";
}

lnweb::Reply WebService::answer(const lnweb::Request &request, std::unique_ptr<lnweb::Stream> *stream)
{
    const auto header = [&request](const char *name) {
        const auto it = request.headers.find(name);
        return it == request.headers.end() ? std::string() : it->second;
    };
    if (!lnweb::HostAllowed(header("Host"), config_.address, port())) {
        std::lock_guard<std::mutex> hold(lock_);
        ++stats_.refused;
        return Text(421, "this server is not " + header("Host"));
    }
    if (request.bodyTooLong)
        return Text(413, "no request here has a body");
    lnweb::Reply reply;
    if (request.path == "/write") {
        if (request.method != "POST")
            return Text(405, "a write is a POST");
        reply = takeWrite(request);
    } else if (request.method != "GET") {
        return Text(405, "only GET here");
    } else if (request.path == "/events") {
        reply = openEvents(stream);
    } else {
        const std::string path = request.path == "/" ? "/index.html" : request.path;
        const PageFile *file = nullptr;
        for (size_t i = 0; i < kPageFileCount; ++i) {
            if (path == std::string("/") + kPageFiles[i].name)
                file = &kPageFiles[i];
        }
        if (file == nullptr)
            return Text(404, "no such page");
        reply.type = file->type;
        reply.body.assign(reinterpret_cast<const char *>(file->data), file->size);
    }
    Guard(&reply);
    return reply;
}

lnweb::Reply WebService::openEvents(std::unique_ptr<lnweb::Stream> *stream)
{
    std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Counted and added under one lock, so two pages arriving together cannot both take the
        // last slot.
        if (static_cast<int>(viewers_.size()) >= config_.maxViewers) {
            ++stats_.refused;
            return Text(503, "already " + std::to_string(config_.maxViewers) + " pages open");
        }
        viewers_.push_back(viewer);
        stats_.viewers = static_cast<int>(viewers_.size());
        ++stats_.opened;
        // The page shows the last pass at once rather than at the next.
        if (pass_ > 0)
            passNoted_ = true;
    }
    changed_.notify_all();
    stream->reset(new EventStream(*this, viewer));
    lnweb::Reply r;
    r.type = "text/event-stream";
    return r;
}

lnweb::Reply WebService::takeWrite(const lnweb::Request &request)
{
    const auto header = [&request](const char *name) {
        const auto it = request.headers.find(name);
        return it == request.headers.end() ? std::string() : it->second;
    };
    const auto arg = [&request](const char *name) {
        const auto it = request.query.find(name);
        return it == request.query.end() ? std::string() : it->second;
    };
    std::lock_guard<std::mutex> hold(lock_);
    if (!config_.writes) {
        ++stats_.writesRefused;
        return Text(403, "writes from the page are off (ln-poll --http-writes)");
    }
    std::string why;
    if (!lnweb::WriteAllowed(header("Host"), header("Origin"), header("X-LN-Token"), token_, &why)) {
        ++stats_.writesRefused;
        return Text(403, "write refused: " + why);
    }
    char *end = nullptr;
    const std::string var = arg("var"), element = arg("element");
    const long index = std::strtol(var.c_str(), &end, 10);
    // `end` is reused by the next strtol(), so this result is kept first. "12x" stops at the x and
    // is refused; an empty string stops at its own end, hence the separate test.
    const bool indexOk = !var.empty() && *end == '\0';
    const long at = std::strtol(element.c_str(), &end, 10);
    if (!indexOk || element.empty() || *end != '\0')
        return Text(400, "a write names var, element and value");
    std::string text;
    // Held across the engine's call: the cycle thread may finish the write
    // at once, and completed() must know it as the page's when it does.
    const int id = view_.write(static_cast<int>(index), static_cast<int>(at), arg("value"), &text, &why);
    if (id < 0)
        return Text(400, why);
    writes_.push_back(PageWrite{ id, text, "pending" });
    if (writes_.size() > kKeptWrites)
        writes_.pop_front();
    // Not a pass, but the note makes publish() show the pending write at once.
    passNoted_ = true;
    changed_.notify_all();
    lnweb::Reply r;
    r.status = 202;
    r.type = "application/json";
    r.body = "{\"id\":" + std::to_string(id) + ",\"text\":" + JsonString(text) + "}";
    return r;
}

std::vector<Completion> WebService::completed(const std::vector<Completion> &all)
{
    std::vector<Completion> others;
    std::vector<std::pair<std::string, bool>> finished;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Completion &c : all) {
            PageWrite *w = nullptr;
            if (c.requestType != kOnceRequestType) {
                for (PageWrite &p : writes_) {
                    // An id counts only while its write is pending, so a later completion with the
                    // same number goes to the others.
                    if (p.id == c.requestId && p.state == "pending")
                        w = &p;
                }
            }
            if (w == nullptr) {
                others.push_back(c);
                continue;
            }
            const bool done = c.status == LN_STATUS_COMPLETED;
            w->state = done ? "done" : "given up";
            finished.emplace_back(w->text, done);
        }
        passNoted_ = passNoted_ || !finished.empty();
    }
    if (finished.empty())
        return others;
    changed_.notify_all();
    // Called after the lock is released, so a callback may use stats() without locking itself out.
    for (const auto &f : finished) {
        if (onWriteFinished)
            onWriteFinished(f.first, f.second);
    }
    return others;
}

WebStats WebService::stats() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return stats_;
}

}  // namespace lnpoll
