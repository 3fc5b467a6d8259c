// The defaults each tool's manual page prints (the page is also its --help)
// are typed by hand: held here against the values the code starts from, so
// a default changed in the code and not on the page fails.
#include "capture_file.h"
#include "line_emulator.h"
#include "line_format.h"
#include "ln_sim.h"
#include "modbus_rtu.h"
#include "options.h"
#include "process.h"
#include "station_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Help(const char *tool)
{
    std::string out;
    EXPECT_EQ(Process::Run(tool, { "--help" }, &out), 0) << tool;
    return out;
}

// The entry of an option in the help text: its line and the deeper-indented
// lines that go on with it, spaces run together.
std::string Entry(const std::string &help, const std::string &option)
{
    size_t at = std::string::npos;
    for (const std::string &start : { "\n  " + option + " ", "\n  " + option + "\n" }) {
        at = help.find(start);
        if (at != std::string::npos)
            break;
    }
    if (at == std::string::npos)
        return std::string();
    std::string entry;
    for (size_t line = at + 1; line < help.size();) {
        const size_t end = std::min(help.find('\n', line), help.size());
        const std::string text = help.substr(line, end - line);
        if (line != at + 1 && text.compare(0, 6, "      ") != 0)
            break;
        entry += " " + text;
        line = end + 1;
    }
    std::string squeezed;
    for (char c : entry) {
        if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' '))
            squeezed += c;
    }
    return squeezed;
}

// Every "(default X)" or "(...; default X)" of the entry, X alone.
std::vector<std::string> Defaults(const std::string &help, const std::string &option)
{
    const std::string entry = Entry(help, option);
    const std::string word = "default ";
    std::vector<std::string> found;
    for (size_t at = entry.find(word); at != std::string::npos; at = entry.find(word, at + 1)) {
        if (at == 0 || (entry[at - 1] != '(' && entry.compare(at - 2, 2, "; ") != 0))
            continue;
        const size_t from = at + word.size();
        found.push_back(entry.substr(from, entry.find_first_of(");", from) - from));
    }
    return found;
}

std::string ParityWord(char parity)
{
    return parity == 'E' ? "even" : parity == 'O' ? "odd" : parity == 'N' ? "none" : "?";
}

struct Held
{
    std::string option;
    std::vector<std::string> defaults;
};

void ExpectDefaults(const char *tool, const std::vector<Held> &table)
{
    const std::string help = Help(tool);
    for (const Held &h : table)
        EXPECT_EQ(Defaults(help, h.option), h.defaults) << tool << " " << h.option << ": " << Entry(help, h.option);
}

std::vector<Held> LineDefaults(const lnserial::LineFormat &f)
{
    return { { "-b", { std::to_string(f.baud) } },
             { "-d", { std::to_string(f.dataBits) } },
             { "-P", { ParityWord(f.parity) } },
             { "-s", { std::to_string(f.stopBits) } } };
}

std::string Whole(int64_t n)
{
    return std::to_string(n);
}

} // namespace

TEST(ManualDefaults, LnPollPrintsTheDefaultsItStartsFrom)
{
    const lnpoll::Options o;
    const lnpoll::EngineConfig &e = o.engine;
    char timeout[16];
    snprintf(timeout, sizeof timeout, "%.1f", e.timeoutS);
    std::vector<Held> table = LineDefaults(e.serial.format);
    const std::vector<Held> rest = {
        { "-o", { timeout } },
        { "--byte-timeout", { Whole(e.serial.byteTimeoutUs / 1000) } },
        { "--echo", { e.echo == lnpoll::EchoMode::Auto ? "auto" : "?" } },
        { "--turnaround", { Whole(e.turnaroundMs) } },
        { "--connect-timeout", { Whole(e.serial.connectTimeoutMs) } },
        { "-a", { Whole(e.station), Whole(o.scanFrom) + "-" + Whole(o.scanTo) } },
        { "--retries", { Whole(e.retries) } },
        { "--block", { Whole(e.block) } },
        { "-l", { Whole(o.pollMs) } },
        { "--capture-size", { Whole(o.captureLimits.fileBytes / (1024 * 1024)) } },
        { "--capture-files", { Whole(o.captureLimits.files) } },
        { "--scan-timeout", { Whole(o.scanTimeoutMs) } },
    };
    table.insert(table.end(), rest.begin(), rest.end());
    ExpectDefaults(LN_POLL_PATH, table);
    // What the page says of the station range and the scan's wait, the
    // code holds in one place each.
    EXPECT_EQ(o.scanFrom, lnmodbus::kFirstStation);
    EXPECT_EQ(o.scanTo, lnmodbus::kLastStation);
    EXPECT_EQ(o.scanTimeoutMs * 1000, lnpoll::ScanPlan().turnaroundUs);
}

TEST(ManualDefaults, LnSimPrintsTheDefaultsItStartsFrom)
{
    const lnsim::Options so;
    const lnserial::LineFormat f;
    // Without a device ln-sim's rate times the silence on the pty: the
    // simulator's own default, which must be the line's.
    EXPECT_EQ(so.baud, f.baud);
    ExpectDefaults(LN_SIM_PATH, { { "-a", { Whole(so.stations.front()) } },
                                  { "-b", { Whole(f.baud) } },
                                  { "-P", { ParityWord(f.parity) } },
                                  { "-s", { Whole(f.stopBits) } } });
}

TEST(ManualDefaults, LnLinePrintsTheDefaultsItStartsFrom)
{
    const lnline::LineOptions lo;
    std::vector<Held> table = LineDefaults(lo.format);
    table.push_back({ "--seed", { Whole(static_cast<int64_t>(lo.seed)) } });
    table.push_back({ "--pcap-size", { Whole(lo.pcapLimits.fileBytes / (1024 * 1024)) } });
    table.push_back({ "--pcap-files", { Whole(lo.pcapLimits.files) } });
    ExpectDefaults(LN_LINE_PATH, table);
}
