/*
 * Judges whether a capture may go to a path by looking at the file system, without opening or
 * creating anything. CapturePathProblem() compares the path with the line devices and the tool's
 * own paths, by file identity and through ResolvedPlace(), before it asks what kind of file is
 * there. Its answer holds for that moment only.
 */
#include "capture_path.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace lncapture {

namespace {

const char kWhatACaptureIs[] = "a capture is a new file, '-', a FIFO or a socket";


// The same file (the other followed if it is a link) or the same place.
bool Same(const std::string &capture, const struct stat *captureStat, const std::string &other)
{
    struct stat st;
    if (captureStat && stat(other.c_str(), &st) == 0 && st.st_dev == captureStat->st_dev
        && st.st_ino == captureStat->st_ino)
        return true;
    // Needed when either file does not exist yet and there is no inode to compare: /d/./a and /d/a
    // still come out equal.
    return ResolvedPlace(capture) == ResolvedPlace(other);
}

} // namespace

std::string CapturePathProblem(const std::string &path, const std::vector<NamedPath> &ownPaths,
                               const std::vector<std::string> &lineDevices)
{
    if (path == "-")
        return std::string();
    const std::string name = "capture " + path + ": ";
    if (path.empty())
        return "capture: no path given; " + std::string(kWhatACaptureIs);
    struct stat st;
    // lstat describes a link itself, so a link is refused further down instead of being judged as
    // its target.
    const bool exists = lstat(path.c_str(), &st) == 0;
    for (const std::string &device : lineDevices) {
        if (!device.empty() && Same(path, exists ? &st : nullptr, device))
            return name + "is the line " + device + "; give the capture a path of its own";
    }
    for (const NamedPath &own : ownPaths) {
        if (!own.path.empty() && Same(path, exists ? &st : nullptr, own.path))
            return name + "is the " + own.what + " path; give the capture a path of its own";
    }
    if (!exists)
        return std::string();
    if (S_ISLNK(st.st_mode))
        return name + "a symbolic link, not followed; " + kWhatACaptureIs;
    if (S_ISREG(st.st_mode))
        return name + "exists, not overwritten; " + kWhatACaptureIs;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return std::string();
    return name + (S_ISCHR(st.st_mode) ? "a device; " : S_ISDIR(st.st_mode) ? "a directory; " : "no file; ")
        + kWhatACaptureIs;
}

std::string ResolvedPlace(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    // If the directory cannot be resolved the path stands as spelled, and two spellings of one
    // place no longer compare equal.
    if (!realpath(dir.c_str(), resolved))
        return path;
    // In the root directory this gives //x, the same for each spelling.
    return std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

} // namespace lncapture
