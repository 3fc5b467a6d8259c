// ln-poll --capture: the frames on the host's line as it carried them, in a
// pcapng capture: each request as sent, its echo where the line echoes, and
// what came back cut into frames (replies, cut or noisy ones, frames of other
// stations, stray bytes), so that a reader shows their CRC and station.
#ifndef LN_POLL_LINE_CAPTURE_H
#define LN_POLL_LINE_CAPTURE_H

#include "capture_file.h"
#include "frame_cutter.h"
#include "rtu_line.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <string>

namespace lnpoll {

class LineCapture : public LineTap
{
public:
    LineCapture();
    ~LineCapture() override;

    // Opens the capture for the line of the settings (its timing cuts the
    // frames); see lncapture::CaptureFile::open for "-" and pipes.
    bool open(const std::string &path, const lncapture::Limits &limits, const LineSettings &line,
              std::string *error);
    void close();
    // One line when the capture ends by itself (a full disk, a reader gone).
    void setOnEnd(std::function<void(const std::string &)> onEnd) { file_.onEnd = std::move(onEnd); }
    const lncapture::CaptureFile &file() const { return file_; }

    void sent(const QByteArray &frame, int64_t ns) override;
    void echoed(const QByteArray &copy, int64_t ns) override;
    void received(const char *bytes, int size, int64_t ns) override;
    void listened() override;

private:
    int frameLength(const char *bytes, int size) const;

    lncapture::CaptureFile file_;
    std::unique_ptr<lncapture::FrameCutter> cutter_;
    QByteArray lastSent_;
};

} // namespace lnpoll

#endif
