// Requests cut from the bytes of a line or a TCP stream. A request of a known
// function ends at its length, whatever pauses lie inside it: a loaded host
// or a pty may hand one request over in pieces. Only a request of a function
// whose length is unknown ends at a pause. A request that never completes is
// dropped once no byte has come for `giveUp`, as a real slave resynchronises;
// and where a pause is followed by a whole request with a good CRC, what came
// before the pause is dropped at once, so a host's retry after a cut-off
// request is answered without waiting for that.
#ifndef LN_SIM_REQUEST_FRAMER_H
#define LN_SIM_REQUEST_FRAMER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lnsim {

using Clock = std::chrono::steady_clock;

class RequestFramer
{
public:
    // `pause` ends a request of unknown length; `giveUp` drops an unfinished one.
    RequestFramer(Clock::duration pause, Clock::duration giveUp) : pause_(pause), giveUp_(giveUp) {}

    void add(const uint8_t *bytes, size_t size, Clock::time_point at);
    // The next whole request, if one is there at `now`. Bytes dropped on the
    // way are added to *dropped (one for each piece dropped).
    bool next(Clock::time_point now, std::vector<uint8_t> *request, long *dropped);
    bool empty() const { return bytes_.empty(); }
    size_t size() const { return bytes_.size(); }
    // When next() may have something to say without more bytes: a pause
    // ending a request, or the unfinished one given up. max() when empty.
    Clock::time_point deadline() const;
    void clear();

private:
    void take(size_t n, std::vector<uint8_t> *out);
    size_t pauseAfter(size_t i) const;  // the first pause after byte i, or size()

    Clock::duration pause_, giveUp_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> pauses_;  // indices of bytes that came after a pause
    Clock::time_point last_;
};

} // namespace lnsim

#endif
