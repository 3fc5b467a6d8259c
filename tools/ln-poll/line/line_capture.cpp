/*
 * Records a line's traffic in a capture file. Requests and echoes are written whole as they are
 * reported, while received bytes pass through a cutter that hands finished frames to the file.
 * What the cutter holds is flushed before each direct write, so the file keeps the order of the
 * line.
 */
#include "line_capture.h"

#include "reply_framer.h"

#include <cstring>

namespace lnpoll {

LineCapture::LineCapture() = default;

LineCapture::~LineCapture()
{
    close();
}

bool LineCapture::open(const std::string &path, const lncapture::Limits &limits, const LineSettings &line,
                       std::string *error)
{
    close();
    lncapture::CutRules rules;
    if (IsTcpDevice(line.device)) {
        // A stream has no silence between frames: headers cut it.
        rules.gapNs = rules.longGapNs = line.byteTimeoutUs * 1000;
    } else {
        const RtuTiming t = RtuTiming::Of(line);
        rules.gapNs = t.silenceNs;
        rules.longGapNs = t.byteTimeoutNs;
    }
    rules.lengthOf = [this](const char *bytes, int size) { return frameLength(bytes, size); };
    // Both callbacks hold `this`, so the cutter must not outlive the object.
    cutter_.reset(new lncapture::FrameCutter(
        rules, [this](int64_t ns, lncapture::Direction d, const std::vector<uint8_t> &frame, const std::string &) {
            file_.packet(ns, d, frame.data(), frame.size());
        }));
    return file_.open(path, limits, "ln-poll", line.device, error);
}

void LineCapture::close()
{
    // Flushed while the file is still open, or the last bytes held would be lost.
    if (cutter_)
        cutter_->flush();
    file_.close();
}

// Bytes that repeat the request just sent are its copy coming back (a probe
// for an echo reads them as any reply): the request's length, not a reply's.
int LineCapture::frameLength(const char *bytes, int size) const
{
    // While fewer bytes match than were sent the answer is 0, undecided: 5 of an 8-byte request
    // give 0, all 8 give 8.
    if (!lastSent_.isEmpty() && size <= lastSent_.size() && memcmp(bytes, lastSent_.constData(), size) == 0)
        return size == lastSent_.size() ? size : 0;
    return ReplyLengthFromHeader(bytes, size);
}

void LineCapture::sent(const QByteArray &frame, int64_t ns)
{
    if (!file_.isOpen())
        return;
    // The bytes held came before this request, and belong ahead of it; lastSent_ changes only
    // afterwards, since frameLength compares with it.
    cutter_->flush();
    lastSent_ = frame;
    file_.packet(ns, lncapture::Direction::Outbound, reinterpret_cast<const uint8_t *>(frame.constData()),
                 static_cast<size_t>(frame.size()));
}

void LineCapture::echoed(const QByteArray &copy, int64_t ns)
{
    if (!file_.isOpen())
        return;
    cutter_->flush();
    file_.packet(ns, lncapture::Direction::Inbound, reinterpret_cast<const uint8_t *>(copy.constData()),
                 static_cast<size_t>(copy.size()), "echo");
}

void LineCapture::received(const char *bytes, int size, int64_t ns)
{
    if (file_.isOpen())
        cutter_->add(lncapture::Direction::Inbound, reinterpret_cast<const uint8_t *>(bytes),
                     static_cast<size_t>(size), ns);
}

void LineCapture::listened()
{
    // Ends the last frame at once, without waiting for later bytes to show a gap.
    if (cutter_)
        cutter_->flush();
}

} // namespace lnpoll
