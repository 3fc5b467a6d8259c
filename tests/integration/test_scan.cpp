// ln-poll --scan, finding controllers whose settings nobody wrote down: two
// stations behind the emulated line, at a rate and format ln-poll was not
// told (the line garbles while its two ends disagree), and a damaged reply
// told as a hint, never as a find.
#include "line_emulator.h"
#include "ln_sim.h"
#include "modbus_frame.h"
#include "process.h"
#include "station_scan.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

int Count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string Frame(const std::string &body)
{
    return lnserial::WithCrc(body);
}

// A far end the test scripts: a pseudo-terminal whose other side answers
// each good request with the bytes the table gives for its station, all of
// them in one write, at once.
class ScriptedStations
{
public:
    explicit ScriptedStations(std::map<int, std::string> answers) : answers_(std::move(answers))
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = ptsname(master_);
        // Held open, so the line never goes away between the scan's opens.
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        termios t;
        if (tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedStations()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(slave_);
        close(master_);
    }
    const std::string &path() const { return path_; }
    int requests() const { return requests_; }
    // Each request as "RATE STOPBITS STATION", at the settings the scan had
    // set when it came (a pty keeps the rate and the stop bits).
    std::vector<std::string> heard()
    {
        std::lock_guard<std::mutex> g(lock_);
        return heard_;
    }

private:
    void serve()
    {
        std::string in;
        while (!stop_) {
            pollfd p = { master_, POLLIN, 0 };
            if (poll(&p, 1, 10) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            in.append(buffer, static_cast<size_t>(n));
            // The scan's probe is a fixed 8-byte read.
            while (in.size() >= 8) {
                const std::string request = in.substr(0, 8);
                in.erase(0, 8);
                ++requests_;
                lnserial::LineFormat f;
                if (lnserial::ReadFormat(master_, &f)) {
                    std::lock_guard<std::mutex> g(lock_);
                    heard_.push_back(std::to_string(f.baud) + " " + std::to_string(f.stopBits) + " "
                                     + std::to_string(static_cast<unsigned char>(request[0])));
                }
                const auto answer = answers_.find(static_cast<unsigned char>(request[0]));
                if (lnserial::CrcGood(request.data(), request.size()) && answer != answers_.end())
                    (void)!write(master_, answer->second.data(), answer->second.size());
            }
        }
    }

    std::map<int, std::string> answers_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{ false };
    std::atomic<int> requests_{ 0 };
    std::mutex lock_;
    std::vector<std::string> heard_;
    std::thread thread_;
};

// Every settings --scan-settings tries, in its order: all formats at 19200
// and 9600, then the faster rates, the slow ones last.
const std::vector<std::string> kScanOrder = {
    "19200 8E1",  "19200 8N1",  "19200 8O1",  "19200 8N2",  "9600 8E1",  "9600 8N1",  "9600 8O1",  "9600 8N2",
    "38400 8E1",  "38400 8N1",  "38400 8O1",  "38400 8N2",  "57600 8E1", "57600 8N1", "57600 8O1", "57600 8N2",
    "115200 8E1", "115200 8N1", "115200 8O1", "115200 8N2", "4800 8E1",  "4800 8N1",  "4800 8O1",  "4800 8N2",
    "2400 8E1",   "2400 8N1",   "2400 8O1",   "2400 8N2",   "1200 8E1",  "1200 8N1",  "1200 8O1",  "1200 8N2",
};

// "19200 8E1 8N1, 9600 8E1": the summary's list of the first n of the order.
std::string OrderList(size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const std::string &name = kScanOrder[i];
        const std::string rate = name.substr(0, name.find(' '));
        if (i > 0 && kScanOrder[i - 1].compare(0, rate.size() + 1, rate + " ") == 0)
            out += name.substr(rate.size());
        else
            out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

} // namespace

TEST(Scan, FindsTwoStationsAtSettingsItWasNotTold)
{
    char dir[] = "/tmp/ln-scan-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string base = dir;
    lnline::LineOptions lo;
    lo.format.baud = 38400;
    lo.format.parity = 'N';
    lo.format.stopBits = 2;
    lnline::LineEmulator line(lo);
    std::string message;
    ASSERT_TRUE(line.start(base + "/master", base + "/slave", &message)) << message;
    lnsim::Options so;
    so.stations = { 1, 3 };
    so.minGapMs = 20;
    lnsim::Simulator sim(so);
    ASSERT_TRUE(sim.openDevice(line.slaveLink(), 38400, 'N', 2, &message)) << message;

    // 32 settings by 3 stations: some seconds, more on a loaded or emulated machine.
    Process scan(LN_POLL_PATH, { line.masterLink(), "--scan-settings", "-a", "1-3", "--scan-timeout", "50", "--json" });
    EXPECT_EQ(scan.wait(50), 0) << scan.out() << scan.err();
    std::string out = scan.out(), err;
    EXPECT_NE(out.find("{\"found\":{\"station\":1,\"device\":\"" + line.masterLink()
                       + "\",\"baud\":38400,\"format\":\"8N2\",\"exception\":false}}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"found\":{\"station\":3,"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "\"found\""), 2) << out;
    EXPECT_GT(line.stats().mismatched, 0) << "the settings tried first garbled what passed";
    // A line runs at one setting: the scan ends with the one that answered,
    // the 12th in the order tried (every format at 19200 and 9600 first).
    EXPECT_NE(scan.err().find("scan done: 36 tries of stations 1..3, 12 settings gone through, in "), std::string::npos)
        << scan.err();
    EXPECT_NE(scan.err().find("answered: stations 1 at 38400 8N2, 3 at 38400 8N2"), std::string::npos) << scan.err();
    // The same turnaround as above: ln-sim on a loaded machine can take
    // longer than the default 8 ms to begin its answer.
    Process all(LN_POLL_PATH, { line.masterLink(), "--scan-all", "-a", "1-3", "--scan-timeout", "50" });
    EXPECT_EQ(all.wait(50), 0) << all.out() << all.err();
    EXPECT_EQ(all.out(), "found station 1 at 38400 8N2\nfound station 3 at 38400 8N2\n");
    EXPECT_NE(all.err().find("scan done: 96 tries of stations 1..3, 32 settings gone through, in "), std::string::npos)
        << all.err();

    // At the settings it was told, and with no station there: none found.
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { line.masterLink(), "--scan", "-a", "2", "-b", "38400", "-P", "none", "-s",
                                           "2", "--scan-timeout", "50" },
                           &out, &err),
              1)
        << out << err;
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(err.find("no controller answered on station 2 at 38400 8N2\n"), std::string::npos) << err;
    // And what was left out, to try next.
    EXPECT_NE(err.find("to try next: a longer --scan-timeout (200, for a controller slow to answer), --scan-settings "
                       "(every common rate and format), the whole range (-a 1-247) or more tries on a noisy line "
                       "(--scan-tries 3)\n"),
              std::string::npos)
        << err;
    unlink(line.masterLink().c_str());
    unlink(line.slaveLink().c_str());
    line.stop();
    rmdir(dir);
}

TEST(Scan, FindsAStationBehindALineThatEchoes)
{
    char dir[] = "/tmp/ln-scan-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string base = dir;
    lnline::LineOptions lo;
    lo.format.baud = 9600;
    lo.echo = true;  // a 2-wire adapter: the request's copy would read as a reply with a bad CRC
    lnline::LineEmulator line(lo);
    std::string message;
    ASSERT_TRUE(line.start(base + "/master", base + "/slave", &message)) << message;
    lnsim::Options so;
    so.minGapMs = 20;
    lnsim::Simulator sim(so);
    ASSERT_TRUE(sim.openDevice(line.slaveLink(), lo.format.baud, 'E', 1, &message)) << message;
    std::string out, err;
    // The line runs at 9600 8E1. The echo is found out at 19200 8E1, the
    // first settings tried (where the answers come garbled after the copy:
    // hints), and known at 9600 after.
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { line.masterLink(), "--scan-settings", "-a", "1-2", "--scan-timeout", "100" },
                           &out, &err),
              0)
        << err;
    const std::string find = "found station 1 at 9600 8E1\n";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), find.size())), find) << out << err;
    EXPECT_EQ(Count(out, "found"), 1) << out;
    line.stop();
    unlink(line.masterLink().c_str());
    unlink(line.slaveLink().c_str());
    rmdir(dir);
}

// Bytes that make no good reply are a hint, never a find; they say
// something is there, so that station is tried once more, and its whole
// answer then is a find.
TEST(Scan, AReplyWithABadCrcIsAHintAndItsStationIsTriedOnceMore)
{
    lnsim::Options so;
    so.stations = { 1, 2 };
    lnsim::Simulator sim(so);
    std::string message;
    ASSERT_TRUE(sim.openPty(&message)) << message;
    sim.corruptReplies(1);  // station 1's answer
    std::string out, err;
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { sim.devicePath(), "--scan", "-a", "1-2", "--echo", "off" }, &out, &err), 0) << err;
    EXPECT_EQ(out, "found station 1 at 19200 8E1\n"
                   "found station 2 at 19200 8E1\n"
                   "hint: 1 reply with a bad CRC or garbled at 19200 8E1 (a wrong format, or noise); tried once "
                   "more: station 1\n");
}

// A reply names its station: one that comes after the try's wait is a find
// of its sender when it is heard in the next try's window, or, after the
// last, within as long again as one try (4.6 ms of request, 2.0 of silence
// and the 30 ms turnaround at 19200 8E1: the wait ends 36.6 ms after the
// request was written, the listen after it 73.2 ms after).
TEST(Scan, ALateAnswerIsAFindOfTheStationThatSentIt)
{
    for (const char *range : { "1-10", "1-1" }) {
        lnsim::Options so;
        lnsim::Simulator sim(so);
        std::string message;
        ASSERT_TRUE(sim.openPty(&message)) << message;
        sim.delayReplies(40);  // past the wait, well within the listen after it
        std::string out, err;
        EXPECT_EQ(Process::Run(LN_POLL_PATH, { sim.devicePath(), "--scan", "-a", range, "--scan-timeout", "30", "--echo", "off" },
                               &out, &err),
                  0)
            << range << "\n" << err;
        EXPECT_EQ(out, "found station 1 at 19200 8E1\n") << range;
    }
}

// A try by hand: 8 characters of request, the silent interval (3.5
// characters, 1.75 ms above 19200) and the 8 ms turnaround.
double HandTryMs(int baud, int bits)
{
    const double charMs = 1000.0 * bits / baud;
    return 8 * charMs + (baud > 19200 ? 1.75 : 3.5 * charMs) + 8;
}

TEST(Scan, EveryFormatAt19200And9600ComesFirstTheSlowRatesLast)
{
    lnpoll::LineSettings base;
    base.device = "/dev/ttyUSB0";
    std::vector<std::string> names;
    lnpoll::ScanPlan plan;  // stations 1..247, the default turnaround
    plan.settings = lnpoll::CommonSettings(base);
    // The likeliest stations at every settings first, then the rest.
    const std::vector<lnpoll::ScanPass> passes = lnpoll::ScanPasses(plan);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].from, 1);
    EXPECT_EQ(passes[0].to, 10);
    EXPECT_EQ(passes[1].from, 11);
    EXPECT_EQ(passes[1].to, 247);
    // A controller at station 1..10 is reached within 10 s at any settings
    // but 1200's, within 12.5 s at those: each settings' 10 tries and the
    // late listen (one try more), a reopening of at most 2 ms; 44 tries at
    // 1200 take 5 s by themselves.
    double firstPassMs = 0, before1200Ms = 0;
    for (const lnpoll::LineSettings &s : plan.settings) {
        if (s.format.baud == 1200 && before1200Ms == 0)
            before1200Ms = firstPassMs;
        firstPassMs += 11 * HandTryMs(s.format.baud, s.format.parity == 'N' && s.format.stopBits == 1 ? 10 : 11) + 2;
    }
    EXPECT_LE(before1200Ms, 10000);
    EXPECT_LE(firstPassMs, 12500);
    EXPECT_NEAR(static_cast<double>(lnpoll::PassCostUs(plan, passes[0])) / 1000.0, firstPassMs, 32 * 0.1);
    int64_t beforeUs = lnpoll::PassCostUs(plan, passes[0]);
    for (const lnpoll::LineSettings &s : plan.settings) {
        names.push_back(lnpoll::SettingsName(s));
        EXPECT_EQ(s.device, base.device);
        // The rest of the range at 19200 or 9600 within 42 s: 40.7 s
        // before 9600 8N2, the first pass 12.1 s of it.
        if (s.format.baud == 19200 || s.format.baud == 9600) {
            EXPECT_LE(beforeUs, 42000000) << names.back() << " begins after " << beforeUs << " us";
        }
        // Each try and the late listen after the last; the reopening is at
        // most a few milliseconds.
        const int64_t settingsUs = lnpoll::PassSettingsCostUs(s, plan, passes[1]);
        EXPECT_GE(settingsUs, lnpoll::TryCostUs(s, plan) * (237 + 1)) << names.back();
        EXPECT_LE(settingsUs, lnpoll::TryCostUs(s, plan) * (237 + 1) + 5000) << names.back();
        beforeUs += settingsUs;
    }
    // Both passes within 5 minutes.
    EXPECT_LE(beforeUs, 300000000);
    // A try: 11 bits a character, 572.9 us at 19200, 1145.8 at 9600.
    lnpoll::LineSettings s = base;
    s.format.baud = 19200;
    s.format.parity = 'E';
    EXPECT_LE(std::llabs(lnpoll::TryCostUs(s, plan) - 14588), 2);
    s.format.baud = 9600;
    s.format.parity = 'N';
    s.format.stopBits = 2;
    EXPECT_LE(std::llabs(lnpoll::TryCostUs(s, plan) - 21177), 2);
    EXPECT_EQ(names, kScanOrder);
    // One settings, or a range within the likeliest stations: one pass.
    lnpoll::ScanPlan one;
    one.settings = { base };
    EXPECT_EQ(lnpoll::ScanPasses(one).size(), 1u);
    plan.lastStation = 10;
    EXPECT_EQ(lnpoll::ScanPasses(plan).size(), 1u);
}

// Over several settings the likeliest stations come first at every
// settings, then the rest of the range settings by settings, each pass in
// the settings' order, at the formats --scan-formats names.
TEST(Scan, TheLikeliestStationsAtEverySettingsFirst)
{
    ScriptedStations silent({});
    ASSERT_FALSE(silent.path().empty());
    std::string out, err;
    EXPECT_EQ(Process::Run(LN_POLL_PATH,
                           { silent.path(), "--scan-settings", "--scan-formats", "8N1,8N2", "-a", "1-12", "--echo",
                             "off", "--scan-timeout", "1" },
                           &out, &err),
              1)
        << err;
    std::vector<std::string> expected;
    const int rates[] = { 19200, 9600, 38400, 57600, 115200, 4800, 2400, 1200 };
    for (const auto &pass : { std::make_pair(1, 10), std::make_pair(11, 12) })
        for (int rate : rates)
            for (int stopBits : { 1, 2 })
                for (int station = pass.first; station <= pass.second; ++station)
                    expected.push_back(std::to_string(rate) + " " + std::to_string(stopBits) + " "
                                       + std::to_string(station));
    EXPECT_EQ(silent.heard(), expected);
    EXPECT_NE(err.find("scanning the likeliest stations 1..10 at each of 16 settings first (about "), std::string::npos)
        << err;
    EXPECT_NE(err.find("), then stations 11..12 settings by settings (about "), std::string::npos) << err;
    EXPECT_NE(err.find("no controller answered on stations 1..10 at all 16 settings; on stations 11..12 at all 16 "
                       "settings\n"),
              std::string::npos)
        << err;
}

// A stop says what was gone through, where it stopped and how to go on, and
// its status is not the one of a scan through that found nothing.
TEST(Scan, AStopSaysWhereItStoppedAndHowToGoOn)
{
    ScriptedStations silent({});
    ASSERT_FALSE(silent.path().empty());
    Process scan(LN_POLL_PATH, { silent.path(), "--scan-settings", "--echo", "off", "--scan-timeout", "1" });
    // Past the first pass (stations 1..10 at 32 settings) and into the
    // second settings of the rest (stations 11..247) at least.
    ASSERT_TRUE(WaitUntil([&] { return silent.requests() > 320 + 237 + 3; }, std::chrono::seconds(120))) << scan.err();
    scan.signal(SIGINT);
    EXPECT_EQ(scan.wait(20), 3) << scan.err();
    const std::string err = scan.err();
    EXPECT_TRUE(scan.out().empty()) << scan.out();
    const std::string head = "ln-poll: stopped at ";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string where = err.substr(at + head.size(), err.find(',', at) - at - head.size());
    const size_t index = std::find(kScanOrder.begin(), kScanOrder.end(), where) - kScanOrder.begin();
    ASSERT_LT(index, kScanOrder.size()) << err;
    ASSERT_GE(index, 1u) << err;
    EXPECT_NE(err.find("ln-poll: scan interrupted: "), std::string::npos) << err;
    EXPECT_NE(err.find(", " + std::to_string(index) + (index == 1 ? " setting" : " settings") + " gone through, in "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("no controller answered on stations 1..10 at all 32 settings; on stations 11..247 at "
                       + OrderList(index) + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("to go on from there, give the same command with --scan-from '" + where
                       + "' (it tries the first stations there again first)\n"),
              std::string::npos)
        << err;

    // Going on from there: the first settings tried are those.
    const std::string good1 = Frame(std::string("\x01\x03\x02\x00\x07", 5));
    ScriptedStations one({ { 1, good1 } });
    std::string out, said;
    EXPECT_EQ(Process::Run(LN_POLL_PATH, { one.path(), "--scan-from", where, "-a", "1", "--echo", "off" }, &out, &said),
              0)
        << said;
    EXPECT_EQ(out, "found station 1 at " + where + "\n") << said;

    // Stopped in the first pass, the way on is the whole command again.
    ScriptedStations early({});
    Process first(LN_POLL_PATH, { early.path(), "--scan-settings", "--echo", "off", "--scan-timeout", "1" });
    ASSERT_TRUE(WaitUntil([&] { return early.requests() > 5; }, std::chrono::seconds(60))) << first.err();
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(20), 3) << first.err();
    EXPECT_NE(first.err().find("to go on, give the same command again (its first pass takes about "), std::string::npos)
        << first.err();

    // On one settings the rest of the range is the way on.
    ScriptedStations alone({});
    Process single(LN_POLL_PATH, { alone.path(), "--scan", "--echo", "off", "--scan-timeout", "1" });
    ASSERT_TRUE(WaitUntil([&] { return alone.requests() > 10; }, std::chrono::seconds(60))) << single.err();
    single.signal(SIGTERM);
    EXPECT_EQ(single.wait(20), 3) << single.err();
    const std::string rest = "to go on from there, give the same command with -a ";
    EXPECT_NE(single.err().find(rest), std::string::npos) << single.err();
    EXPECT_NE(single.err().find("-247\n", single.err().find(rest)), std::string::npos) << single.err();
}

// What a station's answer was, and what the scan must make of it: an
// exception is a find said as one, a station answering twice is one find,
// and the rest of a garbled answer is read away before the next station is
// tried, so that one's answer is found.
TEST(Scan, EachAnswerIsTakenForWhatItIs)
{
    const std::string good2 = Frame(std::string("\x02\x03\x02\x00\x07", 5));
    const std::string good1 = Frame(std::string("\x01\x03\x02\x00\x07", 5));
    // A reply's head with a bad CRC (01 03 02 00 00 has B8 44), then bytes that go on.
    const std::string garbled = std::string("\x01\x03\x02\x00\x00\x00\x00", 7) + std::string(40, '\xFF');
    struct Case
    {
        const char *what;
        std::map<int, std::string> answers;
        std::string out;
    };
    const Case cases[] = {
        { "an exception",
          { { 1, Frame(std::string("\x01\x83\x02", 3)) } },
          "found station 1 at 19200 8E1 (it answered with an exception)\n" },
        { "an answer twice", { { 1, good1 + good1 } }, "found station 1 at 19200 8E1\n" },
        { "a garbled answer before a good one",
          { { 1, garbled }, { 2, good2 } },
          "found station 2 at 19200 8E1\n"
          "hint: 2 replies with a bad CRC or garbled at 19200 8E1 (a wrong format, or noise); tried once more: "
          "station 1\n" },
    };
    for (const Case &c : cases) {
        ScriptedStations far(c.answers);
        ASSERT_FALSE(far.path().empty());
        std::string out, err;
        const int status = Process::Run(
            LN_POLL_PATH, { far.path(), "--scan", "-a", "1-3", "--echo", "off", "--scan-timeout", "200" }, &out, &err);
        EXPECT_EQ(status, 0) << c.what << "\n" << err;
        EXPECT_EQ(out, c.out) << c.what << "\n" << err;
    }
}
