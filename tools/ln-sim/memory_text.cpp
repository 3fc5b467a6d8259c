/*
 * Turns the text of --set and --dump into a MemoryRange, writes presets into the simulator and
 * formats dump lines. Both parsers start with ParseHead, which takes off the area name and the
 * station, then read their own remainder and end with CheckExtent, which needs the first address
 * and the count. They build the range in a local and copy it out only on success, so a failed
 * parse leaves the caller's range untouched.
 */
#include "memory_text.h"

#include "line_options.h"
#include "modbus_rtu.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace lnsim {

namespace {

std::string AreaNames()
{
    std::string names;
    for (const Area &a : Areas())
        names += (names.empty() ? "" : " ") + std::string(a.name);
    return names;
}

// Splits "AREA REST" and finds the area; "@STATION" is taken off the end.
bool ParseHead(const std::string &text, std::string *rest, MemoryRange *out, std::string *error)
{
    // For `V100@2` the letters give area V, the rest is `100@2`, and taking off the station leaves
    // `100`.
    out->text = text;
    size_t i = 0;
    // The cast matters: isalpha is undefined for a negative char, which a non-ASCII byte can be.
    while (i < text.size() && isalpha(static_cast<unsigned char>(text[i])))
        ++i;
    out->area = FindArea(text.substr(0, i));
    if (!out->area) {
        *error = "'" + text + "': unknown area '" + text.substr(0, i) + "' (areas: " + AreaNames() + ")";
        return false;
    }
    *rest = text.substr(i);
    // All that follows the first '@' is read as the station, so a dump's count goes before it:
    // `V0:5@2`. Without an '@' the station keeps the value it had.
    const size_t at = rest->find('@');
    if (at != std::string::npos) {
        int64_t station = 0;
        if (!lnserial::ParseDigits(rest->substr(at + 1), lnmodbus::kFirstStation, lnmodbus::kLastStation, &station)) {
            *error = "'" + text + "': bad station '" + rest->substr(at + 1) + "' " + StationRange();
            return false;
        }
        out->station = static_cast<int>(station);
        rest->erase(at);
    }
    return true;
}

bool CheckExtent(const MemoryRange &r, std::string *error)
{
    // `from` is already known to lie inside the area; this catches a range that starts inside and
    // runs out, such as 3 cells from 98 in an area of 100.
    if (r.from + r.count > r.area->size) {
        *error = "'" + r.text + "': beyond the end of " + r.area->name + " (0.." + std::to_string(r.area->size - 1) + ")";
        return false;
    }
    return true;
}

} // namespace

std::string StationRange()
{
    return "(" + std::to_string(lnmodbus::kFirstStation) + ".." + std::to_string(lnmodbus::kLastStation) + ")";
}

bool ParsePreset(const std::string &text, MemoryRange *out, std::string *error)
{
    MemoryRange r;
    const size_t eq = text.find('=');
    std::string rest;
    if (eq == std::string::npos) {
        *error = "'" + text + "': expected NAME[@STATION]=VALUE[,VALUE...], such as V100=1,2,3";
        return false;
    }
    // Only the part before '=' goes in, and ParseHead stores that as the range's text; the full
    // text is put back afterwards for later messages.
    if (!ParseHead(text.substr(0, eq), &rest, &r, error))
        return false;
    r.text = text;
    int64_t from = 0;
    if (!lnserial::ParseDigits(rest, 0, r.area->size - 1, &from)) {
        *error = "'" + text + "': bad address '" + rest + "' (0.." + std::to_string(r.area->size - 1) + ")";
        return false;
    }
    r.from = static_cast<int>(from);
    const bool bit = r.area->kind == AreaKind::Bit;
    const std::string values = text.substr(eq + 1);
    // One item per round, the last being the one with no comma after it. A trailing comma
    // therefore makes one more, empty item, which goes through the same check.
    for (size_t start = 0;;) {
        const size_t comma = values.find(',', start);
        const std::string item = values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int64_t v = 0;
        if (!lnserial::ParseInteger(item, 0, bit ? 0 : -32768, bit ? 1 : 65535, &v)) {
            *error = "'" + text + "': bad value '" + item + "' (" + (bit ? "0 or 1" : "-32768..65535") + ")";
            return false;
        }
        // Signed and unsigned spellings of a word meet here: -1 and 65535 both become 65535,
        // -32768 becomes 32768.
        r.values.push_back(static_cast<int>(v & 0xFFFF));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    r.count = static_cast<int>(r.values.size());
    if (!CheckExtent(r, error))
        return false;
    *out = r;
    return true;
}

bool ParseDump(const std::string &text, MemoryRange *out, std::string *error)
{
    MemoryRange r;
    std::string rest;
    if (!ParseHead(text, &rest, &r, error))
        return false;
    // A colon after the area name is optional: `V:0:10` and `V0:10` both become `0:10`, address 0
    // and count 10. With no second part the count stays 1.
    if (!rest.empty() && rest[0] == ':')
        rest.erase(0, 1);
    const size_t colon = rest.find(':');
    const std::string fromText = rest.substr(0, colon);
    int64_t from = 0, count = 1;
    if (!lnserial::ParseDigits(fromText, 0, r.area->size - 1, &from)) {
        *error = "'" + text + "': bad address '" + fromText + "' (0.." + std::to_string(r.area->size - 1) + ")";
        return false;
    }
    if (colon != std::string::npos && !lnserial::ParseDigits(rest.substr(colon + 1), 1, r.area->size, &count)) {
        *error = "'" + text + "': bad count '" + rest.substr(colon + 1) + "'";
        return false;
    }
    r.from = static_cast<int>(from);
    r.count = static_cast<int>(count);
    // Address and count were each checked alone; only their sum shows whether the range fits.
    if (!CheckExtent(r, error))
        return false;
    *out = r;
    return true;
}

// Values go to consecutive addresses, so `V100=1,2,3` fills V100 to V102. A negative station is
// passed on and means the first served one.
void Apply(Simulator &sim, const MemoryRange &preset)
{
    for (size_t i = 0; i < preset.values.size(); ++i) {
        const int address = preset.from + static_cast<int>(i);
        if (preset.area->kind == AreaKind::Bit)
            sim.setBit(preset.area->name, address, preset.values[i] != 0, preset.station);
        else
            sim.setWord(preset.area->name, address, preset.values[i], preset.station);
    }
}

// Takes the station separately because the range's own may be negative. The line reads like
// `V0:3@1 = 5 0 0`. Each value is fetched by its own call, so on a busy line they may stem from
// different moments.
std::string DumpLine(const Simulator &sim, const MemoryRange &range, int station)
{
    std::string line = range.area->name + std::to_string(range.from) + ":" + std::to_string(range.count) + "@"
        + std::to_string(station) + " =";
    for (int i = 0; i < range.count; ++i) {
        const int address = range.from + i;
        const int value = range.area->kind == AreaKind::Bit ? sim.bit(range.area->name, address, station)
                                                            : sim.word(range.area->name, address, station);
        line += " " + std::to_string(value);
    }
    return line;
}

} // namespace lnsim
