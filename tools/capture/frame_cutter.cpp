/*
 * Gathers bytes into one held frame and passes it to the callback when the direction changes, the
 * silence is long enough, the length is reached or the size limit is hit. Silence is noticed by
 * the next add() or by idle(), so a line's last frame needs idle() or flush().
 */
#include "frame_cutter.h"

#include <limits>

namespace lncapture {

int64_t FrameCutter::gap() const
{
    if (rules_.lengthOf && !frame_.empty()) {
        const int length = rules_.lengthOf(reinterpret_cast<const char *>(frame_.data()), static_cast<int>(frame_.size()));
        // With 5 bytes held and a length of 8 the long gap applies; at -1 the ordinary one does.
        if (length == 0 || length > static_cast<int>(frame_.size()))
            return rules_.longGapNs;
    }
    return rules_.gapNs;
}

void FrameCutter::add(Direction d, const uint8_t *bytes, size_t size, int64_t ns, const std::string &mark)
{
    if (!frame_.empty() && (d != dir_ || ns - lastNs_ >= gap()))
        flush();
    for (size_t i = 0; i < size; ++i) {
        if (frame_.empty()) {
            dir_ = d;
            firstNs_ = ns;
        }
        frame_.push_back(bytes[i]);
        if (!mark.empty()) {
            // The position counts from 1, as the byte is already in the frame: a mark on the third
            // byte reads "noise at 3".
            const std::string item = mark + " at " + std::to_string(frame_.size());
            note_ += (note_.empty() ? "" : ", ") + item;
        }
        lastNs_ = ns;
        int length = -1;
        if (rules_.lengthOf)
            length = rules_.lengthOf(reinterpret_cast<const char *>(frame_.data()), static_cast<int>(frame_.size()));
        // Checked after each byte, so 16 bytes holding two 8-byte frames leave as two packets from
        // one call.
        if (frame_.size() >= kLargestPacket || (length > 0 && static_cast<int>(frame_.size()) >= length))
            flush();
    }
}

void FrameCutter::idle(int64_t nowNs)
{
    if (!frame_.empty() && nowNs >= deadline())
        flush();
}

int64_t FrameCutter::deadline() const
{
    return frame_.empty() ? std::numeric_limits<int64_t>::max() : lastNs_ + gap();
}

void FrameCutter::flush()
{
    if (frame_.empty())
        return;
    emit_(firstNs_, dir_, frame_, note_);
    frame_.clear();
    note_.clear();
}

} // namespace lncapture
