// Where a capture may go. A capture is "-" (standard output), an existing
// FIFO or socket, or a new regular file; never a symbolic link (it would be
// followed onto its target), a file that exists (it would be overwritten), a
// terminal or other device, one of the tool's own paths, or the line.
// ln-line (--pcap) and ln-poll (--capture) both ask here before they start.
#ifndef LN_CAPTURE_PATH_H
#define LN_CAPTURE_PATH_H

#include <string>
#include <vector>

namespace lncapture {

// A path the tool uses itself, with what it is, for the message: { "--log",
// "/tmp/line.log" }, { "MASTER_LINK", "/tmp/ttyHost" }.
struct NamedPath
{
    std::string what;
    std::string path;
};

// Empty when `path` may take a capture; else the one-line refusal, such as
// "capture /tmp/x: exists; a capture is a new file, '-', a FIFO or a socket".
// A path equal to one of `ownPaths` or `lineDevices` is refused whether it
// names the same file (device and inode, a link followed on their side) or,
// before that file exists, the same place (its directory resolved). Empty
// entries are passed over.
std::string CapturePathProblem(const std::string &path, const std::vector<NamedPath> &ownPaths,
                               const std::vector<std::string> &lineDevices);

// The path as it will be reached: its directory resolved, so that two
// spellings of one place compare equal before anything is there.
std::string ResolvedPlace(const std::string &path);

} // namespace lncapture

#endif
