// The sniffer on ln-line's wire: what either end sent, cut into frames at the
// wire's own timing and written as a pcapng capture (--pcap). It sees noise
// and collisions, but not the echo (a copy, not traffic) and not a dropped
// byte (it reached nobody). Master to slave is outbound, as the host's own
// capture has it.
#ifndef LN_LINE_SNIFFER_H
#define LN_LINE_SNIFFER_H

#include "capture_file.h"
#include "frame_cutter.h"
#include "half_duplex_wire.h"
#include "line_format.h"

#include <cstdint>
#include <functional>
#include <string>

namespace lnline {

class LineSniffer
{
public:
    // Times are the line's, from `zeroNs` on the monotonic clock.
    LineSniffer(const lnserial::LineFormat &format, const int64_t *zeroNs);

    // `ended` hears why a capture ended early (a full disk, a reader gone).
    bool open(const std::string &path, const lncapture::Limits &limits, const std::string &interface,
              std::function<void(const std::string &)> ended, std::string *error);
    bool isOpen() const { return pcap_.isOpen(); }
    // A byte delivered from direction 'M' or 'S'.
    void sniff(char dir, const WireByte &b);
    // Nothing is on the wire at `t`: a frame may end.
    void idle(int64_t t) { cutter_.idle(t - charNs_); }
    // When the frame being cut ends if no byte comes; max() when none is.
    int64_t deadline() const;
    void close();

private:
    const int64_t charNs_;
    const int64_t *zeroNs_;
    lncapture::CaptureFile pcap_;
    lncapture::FrameCutter cutter_;
};

} // namespace lnline

#endif
