// The address table of the Modbus TCP server, as tools/README.md and the
// manual page print it, held row by row against the area table: every area
// once, its 0-based and 1-based addresses, its references and functions. The
// line the server prints at start for a range says the same.
#include "gateway_pdu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Number(int n, int digits = 0)
{
    char text[16];
    snprintf(text, sizeof text, "%0*d", digits, n);
    return text;
}

std::string Hex(int n)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04X", n);
    return text;
}

// What every row must say of an area, worked out from its entry alone.
struct Expected
{
    std::string zeroBased, hex, oneBased, references, reads, writes;
};

Expected For(const AreaInfo &a)
{
    const bool bits = a.kind == BitArea;
    const int first = a.wireBase, last = a.wireBase + a.capacity - 1;
    Expected e;
    e.zeroBased = Number(first) + ".." + Number(last);
    e.hex = Hex(first) + ".." + Hex(last);
    e.oneBased = Number(first + 1) + ".." + Number(last + 1);
    const int table = bits ? 0 : 400000, inputs = bits ? 100000 : 300000;
    e.references = Number(table + first + 1, 6) + ".." + Number(table + last + 1, 6);
    if (!a.writable)
        e.references += " " + Number(inputs + first + 1, 6) + ".." + Number(inputs + last + 1, 6);
    e.reads = bits ? (a.writable ? "0x01" : "0x01 0x02") : (a.writable ? "0x03" : "0x03 0x04");
    e.writes = !a.writable ? "none" : bits ? "0x05 0x0F" : "0x06 0x10";
    return e;
}

// Every x..y range and 0xNN code in a text, in order, as one string.
std::string Figures(const std::string &text, const std::regex &pattern)
{
    std::string out;
    for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i)
        out += (out.empty() ? "" : " ") + i->str();
    return out;
}

void CheckRow(const AreaInfo &a, const std::string &row, const std::string &where)
{
    const Expected e = For(a);
    const std::regex sixDigits("\\b[0-9]{6}\\.\\.[0-9]{6}\\b");
    EXPECT_NE(std::string::npos, row.find(e.zeroBased + " (" + e.hex + ")")) << where << ": " << row;
    EXPECT_NE(std::string::npos, row.find(e.oneBased)) << where << ": " << row;
    EXPECT_EQ(e.references, Figures(row, sixDigits)) << where << ": " << row;
    const size_t read = row.find("read ");
    ASSERT_NE(std::string::npos, read) << where << ": " << row;
    const std::string functions = row.substr(read);
    const size_t write = functions.find("write");
    ASSERT_NE(std::string::npos, write) << where << ": " << row;
    const std::regex code("0x[0-9A-F]{2}|none");
    EXPECT_EQ(e.reads, Figures(functions.substr(0, write), code)) << where << ": " << row;
    EXPECT_EQ(e.writes, Figures(functions.substr(write), code)) << where << ": " << row;
}

}  // namespace

TEST(AddressTable, TheReadmesRowsFollowTheAreaTable)
{
    const std::string readme = Read(LN_SOURCE_DIR "/tools/README.md");
    const size_t head = readme.find("| area | table | 0-based | 1-based | reference | read | write |");
    ASSERT_NE(std::string::npos, head);
    std::map<std::string, std::string> rows;
    std::istringstream in(readme.substr(head));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // |---|...
    while (std::getline(in, line) && !line.empty()) {
        // | `X` | table | 0-based | 1-based | reference | read | write |
        std::vector<std::string> cells;
        std::istringstream split(line);
        std::string cell;
        while (std::getline(split, cell, '|'))
            cells.push_back(cell);
        ASSERT_EQ(8u, cells.size()) << line;
        const std::string name = cells[1].substr(cells[1].find('`') + 1, cells[1].rfind('`') - cells[1].find('`') - 1);
        // Read as the page's entry: the read and write columns named.
        std::string row = cells[2] + cells[3] + cells[4] + cells[5] + " read " + cells[6] + " write " + cells[7];
        row.erase(std::remove(row.begin(), row.end(), ','), row.end());
        EXPECT_TRUE(rows.emplace(name, row).second) << "twice: " << name;
    }
    EXPECT_EQ(static_cast<size_t>(AREA_COUNT), rows.size());
    for (int i = 0; i < AREA_COUNT; ++i) {
        const AreaInfo &a = AreaById(static_cast<AreaId>(i));
        ASSERT_EQ(1u, rows.count(a.name)) << a.name;
        CheckRow(a, rows[a.name], std::string("tools/README.md, ") + a.name);
    }
}

TEST(AddressTable, TheManualPagesEntriesFollowTheAreaTable)
{
    const std::string page = Read(LN_SOURCE_DIR "/tools/ln-poll/cli/ln-poll.page");
    const size_t section = page.find("@section MODBUS TCP SERVER");
    ASSERT_NE(std::string::npos, section);
    const std::string text = page.substr(section, page.find("@section", section + 1) - section);
    // An entry: "  AREA   first line", then its deeper lines.
    std::map<std::string, std::string> entries;
    std::istringstream in(text);
    std::string line, current;
    const std::regex entry("^  ([A-Z]+) +([0-9].*)$");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            current = m[1].str();
            EXPECT_TRUE(entries.emplace(current, m[2].str()).second) << "twice: " << current;
        } else if (!current.empty() && line.compare(0, 20, std::string(20, ' ')) == 0) {
            entries[current] += " " + line.substr(20);
        } else {
            current.clear();
        }
    }
    EXPECT_EQ(static_cast<size_t>(AREA_COUNT), entries.size());
    for (int i = 0; i < AREA_COUNT; ++i) {
        const AreaInfo &a = AreaById(static_cast<AreaId>(i));
        ASSERT_EQ(1u, entries.count(a.name)) << a.name;
        CheckRow(a, entries[a.name], std::string("ln-poll.page, ") + a.name);
        // The line printed at start for the whole area says the same.
        CheckRow(a, lngateway::DescribeRange(a.id, 0, a.capacity), std::string("start line, ") + a.name);
    }
}
