// A bus capture in pcapng, one frame of the line per packet, that Wireshark
// and tshark open as they are. pcapng rather than pcap: it keeps each
// packet's direction (sent or received) and a comment, and nanoseconds.
//
// The frames carry no header of their own, under the first user link type;
// Wireshark decodes them as Modbus RTU once that link type is mapped to its
// "mbrtu" dissector (kWiresharkSetting, or Preferences > Protocols > DLT_USER).
#ifndef LN_CAPTURE_FILE_H
#define LN_CAPTURE_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lncapture {

// LINKTYPE_USER0.
const int kLinkType = 147;
// tshark's -o argument (and the Wireshark preference) that decodes kLinkType
// as Modbus RTU.
extern const char kWiresharkSetting[];

// pcapng's epb_flags direction values.
enum class Direction : uint32_t { Inbound = 1, Outbound = 2 };

// A capture grows to at most files x fileBytes on disk, as tcpdump's -C and
// -W: when the file would pass fileBytes it becomes FILE.1 (FILE.1 becomes
// FILE.2, ...; the oldest beyond `files` is removed) and FILE starts again,
// each one readable by itself. fileBytes 0: one file without a limit. A pipe
// or standard output has no limit: its reader (or the shell) decides.
struct Limits
{
    int64_t fileBytes = 64LL * 1024 * 1024;
    int files = 2;
};

// A capture file's size limit as given on a command line: a count of
// megabytes (millions of bytes, as tcpdump's -C), or with a k suffix of
// thousands; 0 for no limit.
bool ParseSize(const std::string &text, int64_t *bytes);

class CaptureFile
{
public:
    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // A path is a new regular file (one that exists, or a symbolic link, is
    // refused: see capture_path.h), an existing FIFO, or a socket that
    // listens there. "-": standard output, which then takes over the descriptor, and
    // the program's own output on standard output goes to standard error. A
    // named pipe waits here for its reader. Writing to a pipe ignores
    // SIGPIPE from then on: a reader that leaves ends the capture, not the
    // program. `tool` and `interface` name the capture's writer and line.
    bool open(const std::string &path, const Limits &limits, const std::string &tool,
              const std::string &interface, std::string *error);
    bool isOpen() const { return fd_ >= 0; }
    // One packet, stamped with the monotonic clock's nanoseconds (written as
    // wall-clock time). A failed write (a full disk, a reader gone) ends the
    // capture, and onEnd gets one line saying why; a pipe whose reader is
    // behind loses the packet rather than stall the line.
    void packet(int64_t monotonicNs, Direction direction, const uint8_t *bytes, size_t size,
                const std::string &comment = std::string());
    // Says, through onEnd, how many packets a slow reader lost, if any.
    void close();

    int64_t packets() const { return packets_; }
    int64_t skipped() const { return skipped_; }  // lost to a reader that was behind
    std::function<void(const std::string &)> onEnd;

private:
    bool start(std::string *error);
    bool writeBlock(const std::string &block);
    bool rotate();
    void end(const std::string &why);
    void shut();
    std::string lostNote() const;

    std::string path_;
    std::string name_;    // the path, as messages give it
    std::string header_;  // section and interface blocks, at the head of every file
    Limits limits_;
    int fd_ = -1;
    bool stream_ = false;  // a pipe, FIFO or socket: no size, no seeking
    bool owned_ = false;   // a file opened here: limited, turned over, cut back on failure
    int64_t size_ = 0;
    int64_t wallOffsetNs_ = 0;
    int64_t packets_ = 0, skipped_ = 0;
};

} // namespace lncapture

#endif
