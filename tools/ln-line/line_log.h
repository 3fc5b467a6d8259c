// The line log: every byte on the wire with its time and direction, and the
// events (cable, device, faults), one text line each; and the analysis the
// tests and benchmarks make of it.
//
//   <ns> M 01            a byte master -> slave (S: slave -> master, E: echo)
//   <ns> S 5a garbled    a byte with a mark: garbled, noise, inserted, dropped
//   <ns> - pull          an event: pull, plug, vanish, return, lost M 01, ...
//
// <ns> is nanoseconds on the monotonic clock since the line started, and is
// when the byte's last bit is on the wire: the moment its receiver has it.
#ifndef LN_LINE_LOG_H
#define LN_LINE_LOG_H

#include "line_format.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lnline {

struct LoggedByte
{
    int64_t ns;
    char dir;  // 'M' master->slave, 'S' slave->master, 'E' echo
    uint8_t byte;
    std::string mark;  // empty, or garbled, noise, inserted, dropped
};

struct LoggedEvent
{
    int64_t ns;
    std::string text;
};

class LogWriter
{
public:
    ~LogWriter();
    bool open(const std::string &path, std::string *error);
    void close();
    bool isOpen() const { return file_ != nullptr; }
    void byte(int64_t ns, char dir, uint8_t value, const char *mark);
    void event(int64_t ns, const std::string &text);
    // An event a control command caused: at most kControlEventsPerSecond
    // (and as many at once), so a flood of commands cannot grow the log
    // without bound. Those left out are counted, and said in one line before
    // the next one logged (or at close): "N control events not logged".
    void controlEvent(int64_t ns, const std::string &text);
    static const int kControlEventsPerSecond = 100;
    // Makes what was logged readable by others (after every burst).
    void flush();

private:
    void sayUnlogged(int64_t ns);

    FILE *file_ = nullptr;
    double tokens_ = kControlEventsPerSecond;
    int64_t tokensNs_ = 0;
    long unlogged_ = 0;
};

// The bytes of a log, in time order (dropped bytes too: they took wire time).
std::vector<LoggedByte> ReadLog(const std::string &path);
std::vector<LoggedEvent> ReadEvents(const std::string &path);

struct Frame
{
    char dir;
    int64_t startNs, endNs;  // the first and the last byte's time
    std::vector<uint8_t> bytes;
    // Silence between the last byte on the line before (either direction)
    // and this frame's first byte, in characters; infinite for the first.
    double silenceBeforeChars;
};

// Frames on the wire: a new one starts where the direction changes or after
// more than 1.5 characters of silence. Echo entries are copies, not wire
// traffic, and are left out.
std::vector<Frame> SplitFrames(const std::vector<LoggedByte> &log, const lnserial::LineFormat &f);

// Silence between two bytes' times: the second's first bit minus the first's last.
int64_t SilenceNs(int64_t previousNs, int64_t nextNs, const lnserial::LineFormat &f);
// The wire time of all frames' bytes.
int64_t BusTimeNs(const std::vector<Frame> &frames, const lnserial::LineFormat &f);
// The smallest silence before a master frame, in characters (infinite if none).
double MinMasterSilenceChars(const std::vector<Frame> &frames);
// Master frames that start less than 3.5 characters after the byte before.
int GluedFrames(const std::vector<Frame> &frames);
// The silence from each master frame to the slave frame that follows it.
std::vector<int64_t> TurnaroundsNs(const std::vector<Frame> &frames, const lnserial::LineFormat &f);

} // namespace lnline

#endif
