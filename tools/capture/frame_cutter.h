// Cuts the bytes seen on a line into frames, one packet each, as a receiver
// on the wire would: a frame ends where the direction changes, where the line
// has been silent for the frame gap, or where its own header says it is
// complete. A frame whose header promises more bytes is let wait longer (a
// USB adapter hands bytes over in chunks) before it is cut short.
#ifndef LN_CAPTURE_FRAME_CUTTER_H
#define LN_CAPTURE_FRAME_CUTTER_H

#include "capture_file.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lncapture {

struct CutRules
{
    int64_t gapNs = 0;         // silence from one byte's time to the next that ends a frame
    int64_t longGapNs = 0;     // the same, while the header promises more bytes
    // The length of the frame that starts at bytes, from its header: 0 when
    // too few have come to tell, -1 when they start no frame it knows. None:
    // frames are cut by silence and direction only.
    std::function<int(const char *bytes, int size)> lengthOf;
};

// Longer than any RTU frame (256 bytes): a babbling line is cut into pieces.
const size_t kLargestPacket = 256;

class FrameCutter
{
public:
    // note: the marks given with the frame's bytes, for the packet's comment.
    typedef std::function<void(int64_t ns, Direction d, const std::vector<uint8_t> &frame, const std::string &note)>
        Emit;

    FrameCutter(CutRules rules, Emit emit) : rules_(rules), emit_(std::move(emit)) {}

    // Bytes of one direction that arrived at ns (nondecreasing); a mark
    // (such as "noise") says what befell them.
    void add(Direction d, const uint8_t *bytes, size_t size, int64_t ns, const std::string &mark = std::string());
    // Emits the frame held if its silence has passed by nowNs.
    void idle(int64_t nowNs);
    // When idle() would emit the frame held; INT64_MAX when none is held.
    int64_t deadline() const;
    void flush();

private:
    int64_t gap() const;

    CutRules rules_;
    Emit emit_;
    std::vector<uint8_t> frame_;
    std::string note_;
    Direction dir_ = Direction::Inbound;
    int64_t firstNs_ = 0, lastNs_ = 0;
};

} // namespace lncapture

#endif
