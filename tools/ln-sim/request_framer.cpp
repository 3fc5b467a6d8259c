#include "request_framer.h"

#include "modbus_frame.h"
#include "modbus_rtu.h"

#include <algorithm>

namespace lnsim {

namespace {

// The length of a request at the start of these bytes: > 0 known, 0 not yet
// told, -1 an unknown function.
int LengthAt(const std::vector<uint8_t> &b, size_t from)
{
    return lnmodbus::RequestLength(b.data() + from, static_cast<int>(b.size() - from));
}

// Where a whole request with a good CRC begins, from `from` on; the size
// of the bytes when none does.
size_t GoodRequestAfter(const std::vector<uint8_t> &b, size_t from)
{
    for (size_t i = from; i + 2 <= b.size(); ++i) {
        const int l = LengthAt(b, i);
        if (l > 0 && b.size() - i >= static_cast<size_t>(l) && lnserial::CrcGood(b.data() + i, static_cast<size_t>(l)))
            return i;
    }
    return b.size();
}

} // namespace

void RequestFramer::add(const uint8_t *bytes, size_t size, Clock::time_point at)
{
    if (size == 0)
        return;
    if (!bytes_.empty() && at - last_ >= pause_)
        pauses_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    last_ = at;
}

void RequestFramer::clear()
{
    bytes_.clear();
    pauses_.clear();
}

size_t RequestFramer::pauseAfter(size_t i) const
{
    for (size_t p : pauses_) {
        if (p > i)
            return p;
    }
    return bytes_.size();
}

void RequestFramer::take(size_t n, std::vector<uint8_t> *out)
{
    if (out)
        out->assign(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
    std::vector<size_t> left;
    for (size_t p : pauses_) {
        if (p > n)
            left.push_back(p - n);
    }
    pauses_.swap(left);
}

bool RequestFramer::next(Clock::time_point now, std::vector<uint8_t> *request, long *dropped)
{
    const size_t kMaxFrame = static_cast<size_t>(lnmodbus::kMaxRtuFrameBytes);
    while (!bytes_.empty()) {
        const int length = LengthAt(bytes_, 0);
        const bool paused = now - last_ >= pause_;
        if (length < 0) {
            // Unknown function: its request ends at the first pause.
            const size_t end = std::min(pauseAfter(0), kMaxFrame);
            if (end == bytes_.size() && !paused && end < kMaxFrame)
                return false;
            take(end, request);
            return true;
        }
        const size_t need = static_cast<size_t>(length);
        if (length > 0 && bytes_.size() >= need) {
            const size_t cut = pauseAfter(0);
            // A request cut off and followed by another after a pause reads,
            // by length, as a bad CRC: the piece before the pause goes.
            if (!lnserial::CrcGood(bytes_.data(), need) && cut < need) {
                take(cut, nullptr);
                ++*dropped;
                continue;
            }
            // The same with the pause unseen (a loaded host read both pieces
            // at once): a whole request with a good CRC further on is the
            // one to answer, and what stands before it goes.
            if (!lnserial::CrcGood(bytes_.data(), need)) {
                const size_t at = GoodRequestAfter(bytes_, 1);
                if (at < bytes_.size()) {
                    take(at, nullptr);
                    ++*dropped;
                    continue;
                }
            }
            take(need, request);
            return true;
        }
        // Unfinished: a whole request with a good CRC after a pause means
        // what came before it will never be finished.
        bool resynced = false;
        for (size_t p : pauses_) {
            const int l = LengthAt(bytes_, p);
            if (l > 0 && bytes_.size() - p >= static_cast<size_t>(l)
                && lnserial::CrcGood(bytes_.data() + p, static_cast<size_t>(l))) {
                take(p, nullptr);
                ++*dropped;
                resynced = true;
                break;
            }
        }
        if (resynced)
            continue;
        if (now - last_ >= giveUp_) {
            clear();
            ++*dropped;
        }
        return false;
    }
    return false;
}

Clock::time_point RequestFramer::deadline() const
{
    if (bytes_.empty())
        return Clock::time_point::max();
    return last_ + (LengthAt(bytes_, 0) < 0 ? pause_ : giveUp_);
}

} // namespace lnsim
