// How a USB adapter hands received bytes to its host: a chunk at a time,
// when the chunk is full or when its latency timer runs out after the
// chunk's first byte. With no chunk size, every byte goes over at once.
#ifndef LN_LINE_CHUNKED_DELIVERY_H
#define LN_LINE_CHUNKED_DELIVERY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lnline {

class ChunkedDelivery
{
public:
    void configure(int chunk, int latencyMs);
    void push(uint8_t byte, int64_t ns);
    // The chunks to hand over at `ns`, in order.
    std::vector<std::vector<uint8_t>> take(int64_t ns);
    bool empty() const { return held_.empty(); }
    // When the bytes held must go over at the latest.
    int64_t deadline() const { return firstNs_ + latencyNs_; }
    void clear() { held_.clear(); }

private:
    size_t chunk_ = 0;  // 0: no chunks
    int64_t latencyNs_ = 0;
    std::vector<uint8_t> held_;
    int64_t firstNs_ = 0;
};

} // namespace lnline

#endif
