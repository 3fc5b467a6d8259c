/*
 * Holds received bytes from push() until take() hands them over in chunks; the caller polls take()
 * with the current time, as no timer runs here.
 */
#include "chunked_delivery.h"

#include <algorithm>

namespace lnline {

namespace {

const int64_t kNsPerMs = 1000000;

} // namespace

void ChunkedDelivery::configure(int chunk, int latencyMs)
{
    chunk_ = chunk > 0 ? static_cast<size_t>(chunk) : 0;
    // Multiplied in 64 bits, since 5000 ms is already 5000000000 ns. A negative latency counts as
    // 0.
    latencyNs_ = std::max(0, latencyMs) * kNsPerMs;
}

void ChunkedDelivery::push(uint8_t byte, int64_t ns)
{
    if (held_.empty())
        firstNs_ = ns;
    held_.push_back(byte);
}

std::vector<std::vector<uint8_t>> ChunkedDelivery::take(int64_t ns)
{
    std::vector<std::vector<uint8_t>> out;
    if (held_.empty())
        return out;
    const size_t chunk = chunk_ ? chunk_ : held_.size();
    const bool timedOut = !chunk_ || ns >= deadline();
    size_t handed = 0;
    // With 70 bytes held and a chunk of 62, 62 go now and 8 stay until the deadline; past it, both
    // pieces go.
    while (held_.size() - handed >= chunk || (handed < held_.size() && timedOut)) {
        const size_t n = std::min(chunk, held_.size() - handed);
        out.emplace_back(held_.begin() + static_cast<long>(handed), held_.begin() + static_cast<long>(handed + n));
        handed += n;
    }
    if (handed) {
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(handed));
        firstNs_ = ns;  // what is left came in after the chunk handed over
    }
    return out;
}

} // namespace lnline
