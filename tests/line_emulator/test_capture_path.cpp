// Where a capture may go: a new file, "-", a FIFO or a socket; never a link,
// a file that exists, a device, one of the tool's own paths or the line. The
// function both tools ask, a socket taken as a capture, and ln-line's
// refusals of its --pcap.
#include "capture_file.h"
#include "capture_path.h"
#include "line_fixture.h"
#include "process.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void PutFile(const std::string &path, const std::string &text)
{
    // The stream is a temporary, so the text is flushed and the file closed before the function
    // returns.
    std::ofstream(path) << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Contents(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A listening stream socket at the path.
int Listen(const std::string &path)
{
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed struct supplies it, because the last byte of sun_path is
    // left alone.
    path.copy(at.sun_path, sizeof at.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Once listen succeeds a client can connect before anyone calls accept, which lets one thread
    // play both sides. The caller closes the returned descriptor; -1 means failure.
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(CapturePath, RefusesWhatIsNoNewFileAndTheToolsOwnPaths)
{
    TempDir dir;
    const std::string log = dir / "log", fifo = dir / "control", link = dir / "master", kept = dir / "kept";
    PutFile(log, "the log\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    PutFile(kept, "someone's file\n");
    ASSERT_EQ(symlink(kept.c_str(), (dir / "to-kept").c_str()), 0);
    const int socket = Listen(dir / "socket");
    ASSERT_GE(socket, 0);
    ASSERT_EQ(mkfifo((dir / "reader").c_str(), 0600), 0);
    // SLAVE_LINK names a path that does not exist yet and must be reserved all the same. The entry
    // with an empty path stands for nothing: an empty capture path must be answered with "no path
    // given", not with this name.
    const std::vector<lncapture::NamedPath> own = {
        { "--log", log }, { "--control", fifo }, { "MASTER_LINK", link }, { "SLAVE_LINK", dir / "slave" }, { "--x", "" },
    };
    const std::vector<std::string> line = { "/dev/null" };
    struct Case
    {
        std::string path;
        const char *refusal;  // a piece of the message; null: taken
    };
    // The tool's own paths must be recognised before the general rules apply. The control path is
    // a FIFO, a kind that is otherwise taken, and the log would otherwise only be reported as an
    // existing file.
    const Case cases[] = {
        { dir / "new.pcapng", nullptr },
        { "-", nullptr },
        { dir / "reader", nullptr },
        { dir / "socket", nullptr },
        { log, "is the --log path" },
        { dir / "." + "/log", "is the --log path" },  // another spelling of one place
        { fifo, "is the --control path" },
        { link, "is the MASTER_LINK path" },
        { dir / "slave", "is the SLAVE_LINK path" },  // not made yet
        { "/dev/null", "is the line /dev/null" },     // MASTER_LINK's target, and the line
        { kept, "exists, not overwritten" },
        { dir / "to-kept", "a symbolic link, not followed" },
        { "/dev/tty", "a device" },
        { dir / "", "a directory" },
        { "", "no path given" },
    };
    for (const Case &c : cases) {
        const std::string problem = lncapture::CapturePathProblem(c.path, own, line);
        // A path that is taken gives an empty string, so there is no message to search.
        if (!c.refusal) {
            EXPECT_EQ(problem, "") << c.path;
            continue;
        }
        EXPECT_NE(problem.find(c.refusal), std::string::npos) << c.path << ": " << problem;
        // The message must fit on one line.
        EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    }
    close(socket);
}

TEST(CapturePath, ANewFileIsMadeAndASocketIsWrittenToButNoFileOverwritten)
{
    TempDir dir;
    std::string error;
    {
        lncapture::CaptureFile file;
        EXPECT_TRUE(file.open(dir / "new.pcapng", lncapture::Limits(), "test", "line", &error)) << error;
    }
    // pcapng's section header block: type 0x0A0D0D0A.
    EXPECT_EQ(Contents(dir / "new.pcapng").substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
    PutFile(dir / "kept", "someone's file\n");
    ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "to-kept").c_str()), 0);
    // Opening must refuse by itself, without CapturePathProblem being asked first. Writing through
    // to-kept would damage the file it points to, which the check after the loop would show.
    for (const char *name : { "kept", "to-kept" }) {
        lncapture::CaptureFile file;
        EXPECT_FALSE(file.open(dir / name, lncapture::Limits(), "test", "line", &error)) << name;
    }
    EXPECT_EQ(Contents(dir / "kept"), "someone's file\n");

    const int listening = Listen(dir / "socket");
    ASSERT_GE(listening, 0);
    lncapture::CaptureFile file;
    // The socket is already listening, so open can connect to it. A failure has to end the test
    // here, or accept below would wait for a connection that never comes.
    ASSERT_TRUE(file.open(dir / "socket", lncapture::Limits(), "test", "line", &error)) << error;
    const int reader = accept(listening, nullptr, nullptr);
    ASSERT_GE(reader, 0);
    char head[4] = {};
    // A stream may deliver fewer bytes than asked for; MSG_WAITALL waits for all four. The capture
    // is still open, so its header must arrive without waiting for a close.
    EXPECT_EQ(recv(reader, head, sizeof head, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(head, 4), std::string("\x0A\x0D\x0D\x0A", 4));
    close(reader);
    close(listening);
}

TEST(Program, RefusesACaptureOnItsOwnPathsOrOverAFileWithStatusTwo)
{
    TempDir dir;
    // The test creates none of these four, so for the first three cases the refusal has to come
    // from comparing paths, not from finding a file.
    const std::string m = dir / "m", s = dir / "s", log = dir / "log", fifo = dir / "control";
    PutFile(dir / "kept", "someone's file\n");
    ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "to-kept").c_str()), 0);
    const std::vector<std::pair<std::string, const char *>> bad = {
        { fifo, "is the --control path" },   { log, "is the --log path" },
        { m, "is the MASTER_LINK path" },   { dir / "kept", "exists, not overwritten" },
        { dir / "to-kept", "a symbolic link" },
    };
    for (const auto &b : bad) {
        std::string out, err;
        // The log, the FIFO and both links are named in every run; only the --pcap path changes.
        EXPECT_EQ(Process::Run(LN_LINE_PATH, { "--log", log, "--control", fifo, "--pcap", b.first, m, s }, &out, &err),
                  2)
            << b.first;
        EXPECT_NE(err.find(b.second), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Neither the direct path nor the link to it may have altered the file.
    EXPECT_EQ(Contents(dir / "kept"), "someone's file\n");
}
