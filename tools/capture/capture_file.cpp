#include "capture_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lncapture {

const char kWiresharkSetting[] = "uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"";

namespace {

const uint32_t kSectionHeader = 0x0A0D0D0A;
const uint32_t kInterfaceDescription = 1;
const uint32_t kEnhancedPacket = 6;
const uint32_t kByteOrderMagic = 0x1A2B3C4D;
const uint16_t kOptEnd = 0, kOptComment = 1;
const uint16_t kShbUserAppl = 4;
const uint16_t kIfName = 2, kIfTsresol = 9;
const uint16_t kEpbFlags = 2;
const uint8_t kNanoseconds = 9;

int64_t ClockNs(clockid_t id)
{
    timespec t;
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// pcapng is written in the host's byte order, which its magic number tells.
template <typename T> void Put(std::string *out, T value)
{
    out->append(reinterpret_cast<const char *>(&value), sizeof value);
}

void Pad(std::string *out)
{
    while (out->size() % 4)
        out->push_back('\0');
}

void Option(std::string *out, uint16_t code, const void *data, size_t size)
{
    Put<uint16_t>(out, code);
    Put<uint16_t>(out, static_cast<uint16_t>(size));
    out->append(static_cast<const char *>(data), size);
    Pad(out);
}

void TextOption(std::string *out, uint16_t code, const std::string &text)
{
    // An option's length is 16 bits; names and comments here are short.
    Option(out, code, text.data(), std::min<size_t>(text.size(), 0xFFF0));
}

// Type, total length, body (padded), total length again.
std::string Block(uint32_t type, std::string body)
{
    Pad(&body);
    const uint32_t length = static_cast<uint32_t>(body.size() + 12);
    std::string block;
    block.reserve(length);
    Put<uint32_t>(&block, type);
    Put<uint32_t>(&block, length);
    block += body;
    Put<uint32_t>(&block, length);
    return block;
}

std::string Header(const std::string &tool, const std::string &interface)
{
    std::string shb;
    Put<uint32_t>(&shb, kByteOrderMagic);
    Put<uint16_t>(&shb, 1);  // version 1.0
    Put<uint16_t>(&shb, 0);
    Put<int64_t>(&shb, -1);  // section length not given: written as it goes
    TextOption(&shb, kShbUserAppl, tool);
    Option(&shb, kOptEnd, nullptr, 0);

    std::string idb;
    Put<uint16_t>(&idb, static_cast<uint16_t>(kLinkType));
    Put<uint16_t>(&idb, 0);
    Put<uint32_t>(&idb, 0);  // no snapshot length: frames are whole
    TextOption(&idb, kIfName, interface);
    Option(&idb, kIfTsresol, &kNanoseconds, 1);
    Option(&idb, kOptEnd, nullptr, 0);
    return Block(kSectionHeader, shb) + Block(kInterfaceDescription, idb);
}

} // namespace

bool ParseSize(const std::string &text, int64_t *bytes)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    const std::string unit = text.substr(digits);
    if (digits == 0 || digits > 7 || !(unit.empty() || unit == "M" || unit == "k"))
        return false;
    *bytes = std::stoll(text.substr(0, digits)) * (unit == "k" ? 1000 : 1000000);
    return true;
}

namespace {

// A stream socket that listens at the path, such as a reader's.
int ConnectSocket(const std::string &path)
{
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (path.size() >= sizeof at.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(at.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

CaptureFile::~CaptureFile()
{
    close();
}

bool CaptureFile::open(const std::string &path, const Limits &limits, const std::string &tool,
                       const std::string &interface, std::string *error)
{
    close();
    path_ = path;
    name_ = path == "-" ? std::string("standard output") : path;
    limits_ = limits;
    if (limits_.files < 1)
        limits_.files = 1;
    header_ = Header(tool, interface);
    wallOffsetNs_ = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC);
    packets_ = skipped_ = 0;
    if (path == "-") {
        if (isatty(STDOUT_FILENO)) {
            *error = "standard output is a terminal: a capture there is unreadable (pipe it, or give a file)";
            return false;
        }
        // The capture owns standard output; whatever the program prints
        // there goes to standard error instead, so it cannot corrupt it.
        fflush(stdout);
        fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            *error = "capture to " + name_ + ": " + strerror(errno);
            shut();
            return false;
        }
    } else {
        struct stat st;
        const bool there = lstat(path.c_str(), &st) == 0;
        if (there && S_ISSOCK(st.st_mode)) {
            fd_ = ConnectSocket(path);
        } else {
            // A FIFO opens once its reader is there, as a capture tool's
            // does. Anything else must be a new file: neither a link
            // followed nor a file overwritten (CapturePathProblem says why
            // first; this holds if something appears meanwhile).
            const bool fifo = there && S_ISFIFO(st.st_mode);
            const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (fifo ? 0 : O_CREAT | O_EXCL);
            fd_ = ::open(path.c_str(), flags, 0644);
        }
        if (fd_ < 0) {
            *error = "capture " + path + ": " + strerror(errno);
            return false;
        }
    }
    return start(error);
}

bool CaptureFile::start(std::string *error)
{
    struct stat st;
    stream_ = fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode);
    // Standard output redirected to a file is the shell's file: never
    // turned over or cut back.
    owned_ = !stream_ && path_ != "-";
    size_ = 0;
    if (!writeBlock(header_)) {
        *error = "capture " + name_ + ": " + strerror(errno);
        shut();
        return false;
    }
    // A file past the process's size limit fails its write (EFBIG), as a
    // full disk does, instead of killing the program.
    if (!stream_)
        signal(SIGXFSZ, SIG_IGN);
    if (stream_) {
        signal(SIGPIPE, SIG_IGN);
        // After the header: a reader that falls behind costs packets, never
        // the line's timing.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

bool CaptureFile::writeBlock(const std::string &block)
{
    size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = write(fd_, block.data() + done, block.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A file cut in the middle of a block is unreadable from there:
        // take the piece back, so what was captured stays readable.
        if (owned_ && done > 0) {
            const int saved = errno;
            if (ftruncate(fd_, size_) == 0)
                lseek(fd_, size_, SEEK_SET);
            errno = saved;
        }
        if (n == 0)
            errno = ENOSPC;
        return false;
    }
    size_ += static_cast<int64_t>(block.size());
    return true;
}

bool CaptureFile::rotate()
{
    ::close(fd_);
    fd_ = -1;
    const auto name = [this](int k) { return k == 0 ? path_ : path_ + "." + std::to_string(k); };
    std::remove(name(limits_.files - 1).c_str());
    for (int k = limits_.files - 1; k > 0; --k)
        std::rename(name(k - 1).c_str(), name(k).c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        end("capture " + name_ + " ended: " + strerror(errno));
        return false;
    }
    size_ = 0;
    if (!writeBlock(header_)) {
        end("capture " + name_ + " ended: " + strerror(errno));
        return false;
    }
    return true;
}

void CaptureFile::packet(int64_t monotonicNs, Direction direction, const uint8_t *bytes, size_t size,
                         const std::string &comment)
{
    if (fd_ < 0)
        return;
    const uint64_t ts = static_cast<uint64_t>(monotonicNs + wallOffsetNs_);
    std::string body;
    body.reserve(48 + size + comment.size());
    Put<uint32_t>(&body, 0);  // interface 0
    Put<uint32_t>(&body, static_cast<uint32_t>(ts >> 32));
    Put<uint32_t>(&body, static_cast<uint32_t>(ts & 0xFFFFFFFFu));
    Put<uint32_t>(&body, static_cast<uint32_t>(size));
    Put<uint32_t>(&body, static_cast<uint32_t>(size));
    body.append(reinterpret_cast<const char *>(bytes), size);
    Pad(&body);
    const uint32_t flags = static_cast<uint32_t>(direction);
    Option(&body, kEpbFlags, &flags, sizeof flags);
    if (!comment.empty())
        TextOption(&body, kOptComment, comment);
    Option(&body, kOptEnd, nullptr, 0);
    const std::string block = Block(kEnhancedPacket, std::move(body));

    const bool full = owned_ && limits_.fileBytes > 0 && size_ > static_cast<int64_t>(header_.size())
                      && size_ + static_cast<int64_t>(block.size()) > limits_.fileBytes;
    if (full && !rotate())
        return;
    if (writeBlock(block)) {
        ++packets_;
        return;
    }
    // A block smaller than the pipe's buffer goes in whole or not at all.
    if (stream_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++skipped_;
        return;
    }
    end("capture " + name_ + " ended: " + strerror(errno) + " (" + std::to_string(packets_) + " frames captured)");
}

std::string CaptureFile::lostNote() const
{
    return skipped_ ? "; " + std::to_string(skipped_) + " frames lost to a reader that was behind" : std::string();
}

void CaptureFile::end(const std::string &why)
{
    const std::string message = why + lostNote();
    shut();
    if (onEnd)
        onEnd(message);
}

void CaptureFile::close()
{
    // Frames lost to a slow reader are said once, at the end.
    if (fd_ >= 0 && skipped_ && onEnd)
        onEnd("capture " + name_ + ": " + lostNote().substr(2));  // "; N frames lost ..."
    shut();
}

void CaptureFile::shut()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace lncapture
