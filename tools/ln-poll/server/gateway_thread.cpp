// GatewayThread: the server's reactor on a thread of its own, and its figures for others.
#include "modbus_tcp_server.h"

#include "line_format.h"

#include <algorithm>
#include <climits>

namespace lngateway {

GatewayThread::GatewayThread(ServerConfig config, Backend *backend) : server_(std::move(config), backend) { }

// stop_ is set before the wake-up so that the loop sees it when poll() returns. The join comes
// before the members the thread uses are destroyed.
GatewayThread::~GatewayThread()
{
    stop_ = true;
    if (thread_.joinable()) {
        server_.wake();
        thread_.join();
    }
}

bool GatewayThread::start(std::string *message)
{
    if (!server_.open(message))
        return false;
    {
        // Set before the thread exists, since stats() does not wait while running_ is false and
        // run() clears it on leaving.
        std::lock_guard<std::mutex> hold(statsLock_);
        running_ = true;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

ServerStats GatewayThread::stats() const
{
    std::unique_lock<std::mutex> hold(statsLock_);
    const uint64_t asked = turns_;
    server_.wake();
    published_.wait(hold, [&] { return turns_ > asked || !running_; });
    return stats_;
}

void GatewayThread::run()
{
    std::vector<pollfd> fds;
    while (!stop_) {
        server_.descriptors(&fds);
        const int64_t deadline = server_.nextDeadlineNs();
        int timeoutMs = -1;
        if (deadline != INT64_MAX) {
            const int64_t left = deadline - lnserial::MonotonicNs();
            // Rounded up to whole milliseconds, as rounding down would spin through the last
            // fraction: 2500000 ns left gives 3 ms.
            timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left / 1000000 + 1, INT_MAX));
        }
        ::poll(fds.data(), fds.size(), timeoutMs);
        if (stop_)
            break;
        server_.service(lnserial::MonotonicNs());
        ServerStats s = server_.stats();
        std::lock_guard<std::mutex> hold(statsLock_);
        stats_ = std::move(s);
        ++turns_;
        published_.notify_all();
    }
    // Releases callers still waiting in stats(), as no further turn will be published.
    std::lock_guard<std::mutex> hold(statsLock_);
    running_ = false;
    published_.notify_all();
}

}  // namespace lngateway
