// The line's wait for quiet before a request, and the answer it still
// owes: bytes that arrive during the silence are read away and counted, and
// the rest of a reply cut short earlier is awaited to its deadline and set
// aside, never taken for the next request's answer.
#include "rtu_line.h"

#include "modbus_rtu.h"

#include <algorithm>

namespace lnpoll {

namespace {

const int64_t kNsPerUs = 1000;

}  // namespace

bool RtuLine::leadsOwed(const QByteArray &b) const
{
    return owed_ && !b.isEmpty() && b[0] == owedHeader_[0]
        && (b.size() < 2
            || (static_cast<unsigned char>(b[1]) & lnmodbus::kFunctionMask)
                   == static_cast<unsigned char>(owedHeader_[1]));
}

bool RtuLine::restCame(QByteArray *lead, bool *leading, const char *bytes, int size)
{
    if (!*leading)
        return false;
    lead->append(bytes, size);
    const int length = ReplyLengthFromHeader(lead->constData(), lead->size());
    const bool whole = length > 0 && lead->size() >= length;
    if (whole && lnserial::CrcGood(lead->constData(), static_cast<size_t>(length)))
        return true;
    if (length < 0 || whole)
        *leading = false;
    return false;
}

// Bytes that arrive during the silence are read away, counted, and start it
// again; a clean line costs one poll.
int RtuLine::quiet(int64_t maxWaitUs, int64_t guardUs, int *lateFrames)
{
    const QuietOutcome o = quietFor(maxWaitUs, guardUs);
    if (lateFrames)
        *lateFrames += o.late;
    return o.discarded;
}

QuietOutcome RtuLine::quietFor(int64_t maxWaitUs, int64_t guardUs)
{
    QuietOutcome o;
    o.discarded = carried_;
    carried_ = 0;
    const int64_t deadline = now() + maxWaitUs * kNsPerUs;
    QByteArray late;  // a frame coming in meanwhile
    // Only the owed request's station and function make its late answer;
    // another station's frame leaves it owed.
    const auto ofOwed = [this](const QByteArray &b) {
        return owed_ && b.size() >= 2 && b[0] == owedHeader_[0]
            && (static_cast<unsigned char>(b[1]) & lnmodbus::kFunctionMask)
                   == static_cast<unsigned char>(owedHeader_[1]);
    };
    // A reply cut short before: its rest, should it come now, makes it whole.
    QByteArray lead = owedHead_;
    bool leading = !lead.isEmpty();
    char buf[512];
    while (fd_ >= 0 && !halted()) {
        int64_t readyAt = lastBusyNs_ + timing_.silenceNs;
        // A frame half in is let finish before the line counts as quiet.
        if (!late.isEmpty())
            readyAt = std::max(readyAt, lastBusyNs_ + timing_.byteTimeoutNs);
        // After a late answer in another's window, what came since (a copy)
        // may not be the answer the last exchange still owes.
        if (owed_ || resync_)
            readyAt = std::max(readyAt, owedSinceNs_ + guardUs * kNsPerUs);
        // The owed answer begun (its whole header in) and cut by a pause
        // has its rest, or a whole copy of it, still to come: a request
        // sent now would take that for its own answer, and the next
        // request its answer in turn. It is waited for to the deadline.
        if ((ofOwed(late) && ReplyLengthFromHeader(late.constData(), late.size()) > 0)
            || (leading && ofOwed(lead) && ReplyLengthFromHeader(lead.constData(), lead.size()) > 0))
            readyAt = deadline;
        // A late answer came where another's was awaited, or whole from a
        // head cut short: a copy of it, or the answer the exchange since was
        // owed, may follow. Only a line silent for the guard has nothing
        // more on its way.
        if (resync_)
            readyAt = std::max(readyAt, lastBusyNs_ + guardUs * kNsPerUs);
        readyAt = std::min(readyAt, deadline);
        const Wait w = waitReadable(readyAt);
        if (w == Wait::Lost)
            break;
        if (w == Wait::Timeout) {
            if (now() >= readyAt)
                break;
            continue;
        }
        const int n = readSome(buf, sizeof buf);
        // Readable yet nothing to read (a spurious wake, a read error not
        // taken as a loss): the deadline still holds.
        if (n == 0 && now() >= deadline)
            break;
        if (n == 0)
            continue;
        o.discarded += n;
        lastBusyNs_ = now();
        if (tap_)
            tap_->received(buf, n, lastBusyNs_);
        if (restCame(&lead, &leading, buf, n)) {
            owedHead_.clear();
            leading = false;
            if (ofOwed(lead)) {
                owed_ = false;
                ++o.late;
            } else {
                ++o.unexpected;
            }
            resync_ = true;
        }
        late.append(buf, n);
        // Only a whole frame with its CRC is a reply; noise is no sign of one.
        while (late.size() >= 2) {
            const int length = ReplyLengthFromHeader(late.constData(), late.size());
            if (length == 0 || (length > 0 && late.size() < length))
                break;
            if (length < 0 || !lnserial::CrcGood(late.constData(), static_cast<size_t>(length))) {
                late.remove(0, 1);
                continue;
            }
            const bool answersOwed = ofOwed(late);
            late.remove(0, length);
            if (answersOwed) {
                owed_ = false;
                ++o.late;
            } else {
                ++o.unexpected;
            }
        }
        if (lastBusyNs_ >= deadline)
            break;
    }
    resync_ = false;
    // The owed answer begun here and not yet whole: its rest may come in
    // the next exchange's window.
    if (leadsOwed(late))
        owedHead_ = late;
    if (tap_)
        tap_->listened();
    return o;
}

}  // namespace lnpoll
