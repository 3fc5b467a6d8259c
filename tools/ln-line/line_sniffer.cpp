#include "line_sniffer.h"

#include <limits>

namespace lnline {

namespace {

// A frame ends after 3.5 characters of silence, at the wire's own timing.
// Bytes are stamped with their first bit, so from one byte's time to the
// next that silence spans one character more.
lncapture::CutRules Rules(const lnserial::LineFormat &f)
{
    lncapture::CutRules rules;
    rules.gapNs = rules.longGapNs = lnserial::FrameSilenceNs(f) + lnserial::CharacterNs(f);
    return rules;
}

} // namespace

LineSniffer::LineSniffer(const lnserial::LineFormat &format, const int64_t *zeroNs)
    : charNs_(lnserial::CharacterNs(format)), zeroNs_(zeroNs),
      cutter_(Rules(format), [this](int64_t ns, lncapture::Direction d, const std::vector<uint8_t> &frame,
                                    const std::string &note) {
          pcap_.packet(ns + *zeroNs_, d, frame.data(), frame.size(), note);
      })
{
}

bool LineSniffer::open(const std::string &path, const lncapture::Limits &limits, const std::string &interface,
                       std::function<void(const std::string &)> ended, std::string *error)
{
    if (!pcap_.open(path, limits, "ln-line", interface, error))
        return false;
    pcap_.onEnd = std::move(ended);
    return true;
}

void LineSniffer::sniff(char dir, const WireByte &b)
{
    if (!pcap_.isOpen())
        return;
    const lncapture::Direction d = dir == 'M' ? lncapture::Direction::Outbound : lncapture::Direction::Inbound;
    std::string mark;
    if (b.collided)
        mark = "collision";
    else if (b.mark != kClean)
        mark = b.mark;
    // The cutter counts in first bits.
    cutter_.add(d, &b.byte, 1, b.due - charNs_, mark);
}

int64_t LineSniffer::deadline() const
{
    const int64_t frameEnd = cutter_.deadline();
    return frameEnd == std::numeric_limits<int64_t>::max() ? frameEnd : frameEnd + charNs_;
}

void LineSniffer::close()
{
    cutter_.flush();
    pcap_.close();
}

} // namespace lnline
