/*
 * Writes the line's log as text, one line for each byte or event, and reads it back to measure the
 * traffic. ReadLog() gives the bytes in time order, SplitFrames() groups them into frames, and the
 * remaining functions compute bus time, silences and turnarounds from those frames. A byte's time
 * is the end of its last bit, so silences are found by taking off one character time.
 */
#include "line_log.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace lnline {

namespace {

// A master's frame that follows the one before by less than this many characters of silence counts
// as glued.
const double kGlueChars = 3.5;

bool IsByteDir(const std::string &token)
{
    return token == "M" || token == "S" || token == "E";
}

} // namespace

LogWriter::~LogWriter()
{
    close();
}

bool LogWriter::open(const std::string &path, std::string *error)
{
    close();
    file_ = std::fopen(path.c_str(), "w");
    if (!file_)
        *error = path + ": " + strerror(errno);
    return file_ != nullptr;
}

void LogWriter::close()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

// A noisy byte reads "12345 M 0a noise". A null or empty mark leaves no trailing space.
void LogWriter::byte(int64_t ns, char dir, uint8_t value, const char *mark)
{
    if (!file_)
        return;
    std::fprintf(file_, "%" PRId64 " %c %02x%s%s\n", ns, dir, value, mark && *mark ? " " : "", mark ? mark : "");
}

// The count of events left out goes first, so it stands in the log before the event that follows
// them.
void LogWriter::event(int64_t ns, const std::string &text)
{
    if (!file_)
        return;
    sayUnlogged(ns);
    std::fprintf(file_, "%" PRId64 " - %s\n", ns, text.c_str());
}

// Limits the rate with a store of tokens, one spent per event. It refills with the time passed,
// half a second giving half of kControlEventsPerSecond, and never holds more than one second's
// worth. Events that find less than one token are only counted.
void LogWriter::controlEvent(int64_t ns, const std::string &text)
{
    if (!file_)
        return;
    const double perNs = kControlEventsPerSecond / 1e9;
    tokens_ = std::min<double>(kControlEventsPerSecond, tokens_ + static_cast<double>(ns - tokensNs_) * perNs);
    tokensNs_ = ns;
    if (tokens_ < 1) {
        ++unlogged_;
        return;
    }
    tokens_ -= 1;
    event(ns, text);
}

// Writes to file_ without testing it, so the caller must have checked that the log is open.
void LogWriter::sayUnlogged(int64_t ns)
{
    if (unlogged_ == 0)
        return;
    std::fprintf(file_, "%" PRId64 " - %ld control events not logged (more than %d a second)\n", ns, unlogged_,
                 kControlEventsPerSecond);
    unlogged_ = 0;
}

void LogWriter::flush()
{
    if (file_)
        std::fflush(file_);
}

// Skips events and lines it cannot parse; a file that cannot be opened gives an empty list.
std::vector<LoggedByte> ReadLog(const std::string &path)
{
    std::vector<LoggedByte> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        LoggedByte b;
        std::string dir, hex;
        if (!(fields >> b.ns >> dir >> hex) || !IsByteDir(dir))
            continue;
        b.dir = dir[0];
        b.byte = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
        fields >> b.mark;
        out.push_back(b);
    }
    // The emulator logs all master bytes due in a pass before the slave's, so lines can be out of
    // time order. The sort is stable to keep a byte ahead of its echo, which has the same time.
    std::stable_sort(out.begin(), out.end(), [](const LoggedByte &a, const LoggedByte &b) { return a.ns < b.ns; });
    return out;
}

std::vector<LoggedEvent> ReadEvents(const std::string &path)
{
    std::vector<LoggedEvent> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        LoggedEvent e;
        std::string dir;
        if (!(fields >> e.ns >> dir) || dir != "-")
            continue;
        // The rest of the line is the text, its inner spaces kept.
        std::getline(fields >> std::ws, e.text);
        out.push_back(e);
    }
    return out;
}

// Both times are ends of bytes, so the next byte's own length is taken off: with 100 ns a
// character, ends at 1000 and 1500 leave 400 of silence, and 1000 and 1100 leave none.
int64_t SilenceNs(int64_t previousNs, int64_t nextNs, const lnserial::LineFormat &f)
{
    return nextNs - lnserial::CharacterNs(f) - previousNs;
}

// A frame ends at a change of direction or a silence above gapNs. Echoes are left out, as they
// repeat the master's bytes; marks are not looked at, so dropped bytes count as part of their
// frame.
std::vector<Frame> SplitFrames(const std::vector<LoggedByte> &log, const lnserial::LineFormat &f)
{
    const double charNs = static_cast<double>(lnserial::CharacterNs(f));
    // 1.5 characters at every rate (not the fixed 750 us above 19200 baud):
    // the emulated wire has no gaps inside a frame written at once, and a
    // request glued on 5 characters after the one before, at 115200 baud,
    // must still show as a frame of its own.
    const int64_t gapNs = lnserial::CharacterNs(f) * 3 / 2;
    std::vector<Frame> frames;
    for (const LoggedByte &b : log) {
        if (b.dir == 'E')
            continue;
        if (!frames.empty()) {
            Frame &last = frames.back();
            const int64_t silence = SilenceNs(last.endNs, b.ns, f);
            if (last.dir == b.dir && silence <= gapNs) {
                last.bytes.push_back(b.byte);
                last.endNs = b.ns;
                continue;
            }
        }
        // The first frame has nothing before it, so its silence stays infinite and it never counts
        // as glued or as the least silence.
        Frame next{ b.dir, b.ns, b.ns, { b.byte }, std::numeric_limits<double>::infinity() };
        if (!frames.empty())
            next.silenceBeforeChars = static_cast<double>(SilenceNs(frames.back().endNs, b.ns, f)) / charNs;
        frames.push_back(next);
    }
    return frames;
}

// Time spent on characters alone, without silences: 8 bytes at 1 ms each give 8 ms.
int64_t BusTimeNs(const std::vector<Frame> &frames, const lnserial::LineFormat &f)
{
    int64_t bytes = 0;
    for (const Frame &fr : frames)
        bytes += static_cast<int64_t>(fr.bytes.size());
    return bytes * lnserial::CharacterNs(f);
}

// The silence is measured from the previous frame of either direction. Infinity when no master
// frame has one before it.
double MinMasterSilenceChars(const std::vector<Frame> &frames)
{
    double least = std::numeric_limits<double>::infinity();
    for (const Frame &fr : frames) {
        if (fr.dir == 'M')
            least = std::min(least, fr.silenceBeforeChars);
    }
    return least;
}

// Exactly 3.5 characters is not glued.
int GluedFrames(const std::vector<Frame> &frames)
{
    int glued = 0;
    for (const Frame &fr : frames) {
        if (fr.dir == 'M' && fr.silenceBeforeChars < kGlueChars)
            ++glued;
    }
    return glued;
}

// Only a slave frame directly after a master frame counts: M, M, S gives one value, from the
// second M, and an unanswered request gives none.
std::vector<int64_t> TurnaroundsNs(const std::vector<Frame> &frames, const lnserial::LineFormat &f)
{
    std::vector<int64_t> out;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i - 1].dir == 'M' && frames[i].dir == 'S')
            out.push_back(SilenceNs(frames[i - 1].endNs, frames[i].startNs, f));
    }
    return out;
}

} // namespace lnline
