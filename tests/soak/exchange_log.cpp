/*
 * Keeps the newest exchanges as ready-made text in a fixed ring: next_ is the slot to overwrite
 * and so also the oldest, which is where recent() starts.
 */
#include "exchange_log.h"

#include <cstdio>

namespace soak {

void ExchangeLog::add(int64_t atNs, const lnpoll::Exchange &e)
{
    char when[32];
    snprintf(when, sizeof when, "%10.3f s  ", static_cast<double>(atNs) / 1e9);
    std::string line = when + lnpoll::DescribeRequest(e) + ": " + lnpoll::DescribeOutcome(e) + "\n      sent "
        + lnpoll::Hex(e.sent) + "\n      got  " + lnpoll::Hex(e.received);
    // The text is built before locking, so a reader waits only for the slot's exchange.
    std::lock_guard<std::mutex> lock(lock_);
    lines_[next_] = std::move(line);
    next_ = (next_ + 1) % lines_.size();
}

std::string ExchangeLog::recent() const
{
    std::lock_guard<std::mutex> lock(lock_);
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string &l = lines_[(next_ + i) % lines_.size()];
        // Slots not yet filled are empty.
        if (!l.empty())
            out += "    " + l + "\n";
    }
    return out;
}

} // namespace soak
