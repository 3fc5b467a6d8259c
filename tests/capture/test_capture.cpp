// Captures as a user opens them: tshark, with the one setting the manual
// gives, dissects ln-poll's and ln-line's captures as Modbus RTU; a capture
// to a pipe is live; a reader that leaves or a full disk ends the capture
// and nothing else.
#include "capture_file.h"
#include "line_log.h"
#include "pcapng_reader.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

typedef std::vector<std::string> Row;

struct TempDir
{
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/ln-capture-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::vector<std::string> Split(const std::string &text, char by)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, by))
        out.push_back(item);
    return out;
}

// tshark's fields, one row per frame, as a user asks for them.
std::vector<Row> Tshark(const std::string &file, const std::vector<std::string> &fields, int *status = nullptr,
                        std::string *err = nullptr)
{
    std::vector<std::string> args = { "-o", lncapture::kWiresharkSetting, "-o", "mbrtu.crc_verification:TRUE",
                                      "-r", file, "-T", "fields" };
    for (const std::string &f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    std::string out;
    const int s = Process::Run("tshark", args, &out, err);
    if (status)
        *status = s;
    std::vector<Row> rows;
    for (const std::string &line : Split(out, '\n')) {
        Row row = Split(line, '\t');
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

std::vector<int> Numbers(const std::string &list)
{
    std::vector<int> out;
    for (const std::string &n : Split(list, ','))
        out.push_back(std::atoi(n.c_str()));
    return out;
}

// The values of one variable in ln-poll's JSON line: "KEY":[a,b,...].
std::vector<int> JsonValues(const std::string &json, const std::string &key)
{
    const size_t at = json.find("\"" + key + "\":[");
    if (at == std::string::npos)
        return {};
    const size_t from = at + key.size() + 4;
    return Numbers(json.substr(from, json.find(']', from) - from));
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Reads the process's output until stderr holds `text`; false after `seconds`.
bool WaitForError(Process &p, const std::string &text, double seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (p.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        p.waitFor("\n", 0.05, p.out().size());
    }
    return true;
}

// A tool of the build as a command for another program to run.
std::vector<std::string> Emulated(std::vector<std::string> args)
{
    std::vector<std::string> words;
    std::istringstream in(LN_TOOL_EMULATOR);
    for (std::string w; in >> w;)
        words.push_back(w);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

} // namespace

TEST(PollCapture, TsharkDissectsEveryFrameWithTheValuesLnPollShowed)
{
    TempDir dir;
    const std::string file = dir / "poll.pcapng";
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { "--simulate", "-1", "--json", "V0:4", "SV0:6", "M0:8", "--capture", file },
                           &out, &err),
              0)
        << err;

    const Capture capture = ReadCapture(file);
    ASSERT_TRUE(capture.valid);
    EXPECT_EQ(capture.linkType, 147);
    const std::vector<Row> rows = Tshark(file, { "frame.number", "frame.p2p_dir", "mbrtu.unit_id", "modbus.func_code",
                                                 "mbrtu.crc16.status", "modbus.request_frame", "modbus.regval_uint16",
                                                 "modbus.bitval", "_ws.col.Protocol" });
    ASSERT_EQ(rows.size(), capture.packets.size());
    ASSERT_GE(rows.size(), 6u);  // three blocks, a request and a reply each
    std::map<std::string, std::string> functionOf;
    std::map<size_t, std::vector<int>> lastBySize;  // the last reply of each size: registers, or bits
    for (const Row &r : rows) {
        SCOPED_TRACE("frame " + r[0]);
        EXPECT_EQ(r[8], "Modbus RTU");
        EXPECT_EQ(r[2], "1");
        EXPECT_EQ(r[4], "1");  // CRC good
        ASSERT_FALSE(r[3].empty());
        const bool reply = !r[5].empty();
        // Sent is outbound (0), received inbound (1), and tshark pairs them.
        EXPECT_EQ(r[1], reply ? "1" : "0");
        if (!reply) {
            functionOf[r[0]] = r[3];
            continue;
        }
        EXPECT_EQ(r[3], functionOf[r[5]]);
        const std::vector<int> values = Numbers(r[6].empty() ? r[7] : r[6]);
        lastBySize[values.size() + (r[6].empty() ? 1000 : 0)] = values;
    }
    EXPECT_EQ(lastBySize[4], JsonValues(out, "V0:4")) << out;
    EXPECT_EQ(lastBySize[6], JsonValues(out, "SV0:6")) << out;
    EXPECT_EQ(lastBySize[1008], JsonValues(out, "M0:8")) << out;
}

TEST(PollCapture, ToStandardOutputWhileTheTextGoesToStandardError)
{
    std::string out, err;
    ASSERT_EQ(Process::Run(LN_POLL_PATH, { "--simulate", "-1", "--json", "V0:2", "--capture", "-" }, &out, &err), 0)
        << err;
    const Capture capture = ParseCapture(out);
    EXPECT_TRUE(capture.valid);
    EXPECT_GE(capture.packets.size(), 2u);
    EXPECT_NE(err.find("{\"pass\":1"), std::string::npos) << err;
}

// ln-line between ln-poll and ln-sim, with noise: its capture holds the
// frames its own log shows on the wire, and tshark finds a bad CRC in just
// those that the noise hit.
TEST(LineCapture, NoiseHitFramesShowABadCrcAndTheOthersAGoodOne)
{
    TempDir dir;
    const std::string master = dir / "master", slave = dir / "slave", log = dir / "line.log",
                      pcap = dir / "line.pcapng";
    Process line(LN_LINE_PATH, { "--noise", "0.01", "--seed", "11", "--log", log, "--pcap", pcap, master, slave });
    ASSERT_TRUE(line.waitFor("ln-line: ")) << line.err();
    Process sim(LN_SIM_PATH, { slave });
    ASSERT_TRUE(sim.waitFor("ln-sim: station")) << sim.err();
    Process poll(LN_POLL_PATH, { master, "-o", "0.2", "--count", "25", "-l", "0", "--json", "V0:4", "M0:8" });
    ASSERT_GE(poll.wait(60), 0) << poll.err();
    sim.signal(SIGTERM);
    sim.wait();
    line.signal(SIGTERM);
    ASSERT_EQ(line.wait(), 0) << line.err();

    // The wire from the log: bytes of either end that reached the other (an
    // echo is a copy, a dropped byte reached nobody), a frame ending where
    // the direction changes or 3.5 characters of 19200 8E1 pass in silence.
    const double charNs = 11e9 / 19200, silenceNs = 3.5 * charNs;
    struct WireFrame
    {
        char dir;
        std::vector<uint8_t> bytes;
        std::vector<size_t> marked;  // positions of bytes the noise hit, from 0
    };
    std::vector<WireFrame> wire;
    int64_t lastNs = 0;
    for (const lnline::LoggedByte &b : lnline::ReadLog(log)) {
        if ((b.dir != 'M' && b.dir != 'S') || b.mark == "dropped")
            continue;
        if (wire.empty() || wire.back().dir != b.dir || static_cast<double>(b.ns - lastNs) - charNs >= silenceNs)
            wire.push_back(WireFrame{ b.dir, {}, {} });
        if (!b.mark.empty())
            wire.back().marked.push_back(wire.back().bytes.size());
        wire.back().bytes.push_back(b.byte);
        lastNs = b.ns;
    }
    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.valid);
    ASSERT_EQ(capture.packets.size(), wire.size());
    const std::vector<Row> rows = Tshark(pcap, { "frame.number", "mbrtu.crc16.status" });
    ASSERT_EQ(rows.size(), wire.size());

    int hit = 0, bad = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        const WireFrame &w = wire[i];
        std::string shown = "frame " + std::to_string(i + 1) + (w.dir == 'M' ? " M" : " S");
        for (size_t k = 0; k < w.bytes.size(); ++k)
            shown += (std::find(w.marked.begin(), w.marked.end(), k) != w.marked.end() ? " *" : " ")
                     + std::to_string(w.bytes[k]);
        SCOPED_TRACE(shown);
        EXPECT_EQ(capture.packets[i].bytes, w.bytes);
        EXPECT_EQ(capture.packets[i].direction, w.dir == 'M' ? 2u : 1u);
        // tshark checks a request's CRC in its last two bytes, but ends a
        // read reply at its byte count: a byte the noise put in after that
        // leaves the reply it follows intact.
        const std::vector<uint8_t> &b = w.bytes;
        size_t length = b.size();
        if (w.dir == 'S' && b.size() >= 3 && b[1] >= 1 && b[1] <= 4)
            length = 5 + b[2];
        const bool struck = b.size() < length
                            || std::any_of(w.marked.begin(), w.marked.end(), [&](size_t at) { return at < length; });
        if (struck) {
            ++hit;
            bad += rows[i][1] == "0";
            EXPECT_NE(rows[i][1], "1") << "a frame the noise hit passes tshark's CRC check";
        } else {
            EXPECT_EQ(rows[i][1], "1") << "a clean frame fails tshark's CRC check";
        }
    }
    EXPECT_GT(hit, 0) << "the noise hit no frame: the test shows nothing";
    EXPECT_GT(bad, 0);
}

// A capture into a named pipe is there for its reader while ln-poll polls;
// when the reader leaves, the capture ends with one line and polling goes on.
TEST(PollCapture, PipeIsReadLiveAndAReaderThatLeavesEndsOnlyTheCapture)
{
    TempDir dir;
    const std::string fifo = dir / "live";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened first, without waiting for a writer; ln-poll's open then finds a reader.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Process poller(LN_POLL_PATH, { "--simulate", "-l", "20", "--json", "V0:2", "--capture", fifo });

    std::string data;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ParseCapture(data).packets.size() < 6 && std::chrono::steady_clock::now() < until) {
        pollfd p = { fd, POLLIN, 0 };
        ::poll(&p, 1, 100);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<size_t>(n));
    }
    const Capture live = ParseCapture(data);
    EXPECT_EQ(live.linkType, 147);
    ASSERT_GE(live.packets.size(), 6u) << poller.err();
    EXPECT_TRUE(poller.waitFor("{\"pass\"", 20, poller.out().size())) << "ln-poll stopped while its capture was read";

    close(fd);
    ASSERT_TRUE(WaitForError(poller, " ended: ")) << poller.err();
    const size_t from = poller.out().size();
    EXPECT_TRUE(poller.waitFor("{\"pass\"", 20, from)) << "polling stopped with the capture";
    poller.signal(SIGINT);
    EXPECT_GE(poller.wait(), 0) << "ln-poll did not exit by itself (SIGPIPE?)\n" << poller.err();
    EXPECT_EQ(Count(poller.err(), " ended: "), 1u) << poller.err();
}

// A disk that fills (here: the file-size limit of the process) ends the
// capture with one line; polling goes on, and the file stays readable to
// its last whole frame.
TEST(PollCapture, AFullDiskEndsOnlyTheCaptureAndLeavesItReadable)
{
    TempDir dir;
    const std::string file = dir / "full.pcapng";
    const int limit = 3000;
    std::vector<std::string> args = { "--fsize=" + std::to_string(limit) };
    for (const std::string &word :
         Emulated({ LN_POLL_PATH, "--simulate", "-l", "0", "--json", "V0:2", "--capture", file }))
        args.push_back(word);
    Process poll("prlimit", args);
    ASSERT_TRUE(WaitForError(poll, " ended: ")) << poll.err();
    EXPECT_NE(poll.err().find("File too large"), std::string::npos) << poll.err();
    const size_t from = poll.out().size();
    EXPECT_TRUE(poll.waitFor("{\"pass\"", 20, from)) << "polling stopped with the capture";
    poll.signal(SIGINT);
    EXPECT_GE(poll.wait(), 0) << poll.err();
    EXPECT_EQ(Count(poll.err(), " ended: "), 1u) << poll.err();

    const Capture capture = ReadCapture(file);
    EXPECT_TRUE(capture.valid) << "the capture ends in the middle of a block";
    EXPECT_GT(capture.packets.size(), 10u);
    int status = -1;
    std::string err;
    const std::vector<Row> rows = Tshark(file, { "mbrtu.crc16.status" }, &status, &err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(rows.size(), capture.packets.size());
}

// With a size limit the capture turns over: FILE, FILE.1, FILE.2, the oldest
// removed, each one whole and within the limit.
TEST(PollCapture, RotationKeepsTheLastFilesEachWithinTheLimit)
{
    TempDir dir;
    const std::string file = dir / "turn.pcapng";
    Process poll(LN_POLL_PATH, { "--simulate", "-l", "0", "--json", "V0:2", "--capture", file, "--capture-size", "4k",
                                 "--capture-files", "3" });
    auto inode = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1LL;
    };
    // Until FILE.2 is the former FILE.1: the oldest has been removed at least once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    long long secondIno = -1;
    while (std::chrono::steady_clock::now() < until) {
        if (secondIno < 0 && inode(file + ".2") >= 0)
            secondIno = inode(file + ".1");
        if (secondIno >= 0 && inode(file + ".2") == secondIno)
            break;
        poll.waitFor("\n", 0.05, poll.out().size());
    }
    poll.signal(SIGINT);
    EXPECT_GE(poll.wait(), 0) << poll.err();
    ASSERT_GE(secondIno, 0) << "no rotation";
    EXPECT_EQ(inode(file + ".2"), secondIno) << "the oldest was never removed";
    EXPECT_EQ(inode(file + ".3"), -1);
    for (const std::string &name : { file, file + ".1", file + ".2" }) {
        SCOPED_TRACE(name);
        const std::string text = FileText(name);
        EXPECT_LE(text.size(), 4000u);
        const Capture c = ParseCapture(text);
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.linkType, 147);
        EXPECT_GT(c.packets.size(), 0u);
    }
    for (const Row &r : Tshark(file + ".1", { "mbrtu.unit_id", "mbrtu.crc16.status" }))
        EXPECT_EQ(r, (Row{ "1", "1" }));
}

// A pipe whose reader is behind costs frames, never the line: every frame
// handed over is either read from the pipe or counted as lost, and the
// count is said when the capture closes.
TEST(CaptureFile, FramesLostToASlowPipeReaderAreCountedAndSaid)
{
    TempDir dir;
    const std::string fifo = dir / "slow";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    lncapture::CaptureFile capture;
    std::string message, said;
    ASSERT_TRUE(capture.open(fifo, lncapture::Limits(), "test", "line", &message)) << message;
    capture.onEnd = [&said](const std::string &text) { said += text + "\n"; };
    // Nothing reads meanwhile: a pipe holds 64 KiB, the frames are several times that.
    const std::vector<uint8_t> frame(200, 0x55);
    const int sent = 2000;
    for (int i = 0; i < sent; ++i)
        capture.packet(i * 1000000LL, lncapture::Direction::Outbound, frame.data(), frame.size());
    capture.close();
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, static_cast<size_t>(n));
    close(fd);
    const Capture read = ParseCapture(data);
    EXPECT_TRUE(read.valid);
    ASSERT_GT(read.packets.size(), 0u);
    const int lost = sent - static_cast<int>(read.packets.size());
    ASSERT_GT(lost, 0) << "the pipe took every frame: make them more";
    EXPECT_EQ(capture.skipped(), lost);
    EXPECT_EQ(said, "capture " + fifo + ": " + std::to_string(lost) + " frames lost to a reader that was behind\n");
}
