/*
 * Turns typed text into 16-bit Modbus register values and register values back into text. One
 * table gives each named view its name, register count and range text, and the lookups walk it.
 * EncodeValue appends 32-bit values low word first, whatever the line's order; SwapWords exchanges
 * the words of each pair for the other order. FormatValue takes registers as they stand and
 * applies the word order itself, so its input needs no swap beforehand.
 */
#include "typed_view.h"

#include "line_options.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace lnpoll {

namespace {

struct ViewInfo
{
    View view;
    const char *name;
    // In registers: 1 or 2.
    int width;
    // Text for messages only; the limits enforced are those in EncodeValue, so the two must change
    // together.
    const char *range;
};

// View::Plain has no row: FindView cannot return it, its name is empty, and width and range come
// from the callers' fallbacks.
const ViewInfo kViews[] = {
    { View::Int16, "int16", 1, "-32768..32767" },
    { View::Uint16, "uint16", 1, "0..65535" },
    { View::Hex, "hex", 1, "0x0000..0xFFFF" },
    { View::Int32, "int32", 2, "-2147483648..2147483647" },
    { View::Uint32, "uint32", 2, "0..4294967295" },
    { View::Float, "float", 2, "a number from -3.4028235e38 to 3.4028235e38" },
};

const ViewInfo *Info(View view)
{
    for (const ViewInfo &v : kViews) {
        if (v.view == view)
            return &v;
    }
    return nullptr;
}

bool ParseFloat(const std::string &text, float *out)
{
    // strtof would skip a leading space, so it is refused here.
    if (text.empty() || text[0] == ' ')
        return false;
    char *end = nullptr;
    errno = 0;
    const float v = strtof(text.c_str(), &end);
    // A value too small for a float rounds towards 0 and is taken; one too
    // large has no float.
    if (*end || end == text.c_str() || (errno && std::fabs(v) > FLT_MIN) || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// The fewest digits that read back as the same float.
std::string ShortestFloat(float f)
{
    char text[32];
    // Nine significant digits identify any float, so the loop ends with an exact text. 16777216
    // fails at 6 and 7 digits and passes at 8; 0.5 passes at once, as %g drops trailing zeros.
    for (int digits = 6; digits <= 9; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
        if (strtof(text, nullptr) == f)
            break;
    }
    return text;
}

} // namespace

bool FindView(const std::string &name, View *out)
{
    for (const ViewInfo &v : kViews) {
        if (name == v.name) {
            *out = v.view;
            return true;
        }
    }
    return false;
}

std::string ViewName(View view)
{
    const ViewInfo *info = Info(view);
    return info ? info->name : "";
}

std::string ViewNames()
{
    std::string names;
    for (const ViewInfo &v : kViews)
        names += (names.empty() ? "" : " ") + std::string(v.name);
    return names;
}

bool ParseWordOrder(const std::string &text, WordOrder *out)
{
    if (text == "low-first")
        *out = WordOrder::LowFirst;
    else if (text == "high-first")
        *out = WordOrder::HighFirst;
    else
        return false;
    return true;
}

int ViewWidth(View view)
{
    const ViewInfo *info = Info(view);
    return info ? info->width : 1;
}

// Sets the range text even on success, and leaves the registers untouched on failure.
bool EncodeValue(View view, const std::string &text, std::vector<int> *registers, std::string *range)
{
    const ViewInfo *info = Info(view);
    *range = info ? info->range : "-32768..65535";
    int64_t n = 0;
    uint32_t bits = 0;
    switch (view) {
    case View::Plain:
        if (!lnserial::ParseInteger(text, 0, -32768, 65535, &n))  // 0x.. accepted
            return false;
        // Negative numbers become their two's complement: -1 is stored as 65535.
        registers->push_back(static_cast<int>(n & 0xFFFF));
        return true;
    case View::Int16:
    case View::Uint16:
    case View::Hex:
        if (!lnserial::ParseInteger(text, view == View::Hex ? 16 : 10, view == View::Int16 ? -32768 : 0,
                          view == View::Int16 ? 32767 : 65535, &n))
            return false;
        registers->push_back(static_cast<int>(n & 0xFFFF));
        return true;
    case View::Int32:
    case View::Uint32:
        if (!lnserial::ParseInteger(text, 10, view == View::Int32 ? INT32_MIN : 0,
                          view == View::Int32 ? INT32_MAX : UINT32_MAX, &n))
            return false;
        bits = static_cast<uint32_t>(n);
        break;
    case View::Float: {
        float f = 0;
        if (!ParseFloat(text, &f))
            return false;
        // Copies the bit pattern, not the number: 1.0 is 0x3F800000, which goes out as 0 and then
        // 16256.
        memcpy(&bits, &f, sizeof bits);
        break;
    }
    }
    registers->push_back(static_cast<int>(bits & 0xFFFF));
    registers->push_back(static_cast<int>(bits >> 16));
    return true;
}

void SwapWords(View view, std::vector<int> *registers)
{
    if (ViewWidth(view) != 2)
        return;
    // Assumes that every value in the list has this two-register view; an odd last register stays
    // in place.
    for (size_t i = 0; i + 1 < registers->size(); i += 2)
        std::swap((*registers)[i], (*registers)[i + 1]);
}

std::string FormatValue(View view, const int *registers, WordOrder order, bool json)
{
    const uint16_t first = static_cast<uint16_t>(registers[0]);
    char text[32];
    switch (view) {
    case View::Plain:
    case View::Uint16:
        return std::to_string(first);
    case View::Int16:
        return std::to_string(static_cast<int16_t>(first));
    case View::Hex:
        // JSON has no hex numbers, so the value becomes a quoted string there.
        snprintf(text, sizeof text, json ? "\"0x%04X\"" : "0x%04X", first);
        return text;
    default:
        break;
    }
    // Read only for two-register views, so one register is enough for the others.
    const uint16_t second = static_cast<uint16_t>(registers[1]);
    // With registers 1 and 2, low-first gives 0x00020001 = 131073 and high-first 0x00010002 =
    // 65538.
    const uint32_t bits = order == WordOrder::LowFirst ? (uint32_t(second) << 16 | first) : (uint32_t(first) << 16 | second);
    if (view == View::Int32)
        return std::to_string(static_cast<int32_t>(bits));
    if (view == View::Uint32)
        return std::to_string(bits);
    float f = 0;
    memcpy(&f, &bits, sizeof f);
    // JSON has no literal for infinity or NaN, hence null.
    if (!std::isfinite(f))
        return json ? "null" : (std::isnan(f) ? "nan" : f > 0 ? "inf" : "-inf");
    return ShortestFloat(f);
}

} // namespace lnpoll
