#include "variables.h"

#include "driver_library.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace lnpoll {

namespace {

const AreaKind kAreas[] = {
    { "X", true, false }, { "Y", true, true },   { "M", true, true },   { "S", true, true },
    { "SM", true, true }, { "T", true, true },   { "C", true, true },   { "AI", false, false },
    { "AQ", false, true }, { "V", false, true }, { "TCV", false, true }, { "CCV", false, true },
    { "SV", false, true },
};

const char kEnglish = 1;

bool ParseNumber(const std::string &text, long low, long high, long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 0);  // 0x.. accepted for values
    if (*end || errno || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool ParseDecimal(const std::string &text, long low, long high, long *out)
{
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return !text.empty() && text.size() < 10 && ParseNumber(text, low, high, out);
}

} // namespace

const AreaKind *FindAreaKind(const std::string &name)
{
    for (const AreaKind &a : kAreas) {
        if (name == a.name)
            return &a;
    }
    return nullptr;
}

std::string AreaNames()
{
    std::string names;
    for (const AreaKind &a : kAreas)
        names += (names.empty() ? "" : " ") + std::string(a.name);
    return names;
}

bool ParseVariable(const std::string &text, const DriverLibrary &driver, int defaultStation, bool multi,
                   bool allowValues, Variable *out, std::string *message)
{
    Variable v;
    v.text = text;
    v.station = defaultStation;
    const std::string quoted = "'" + text + "'";

    size_t i = 0;
    while (i < text.size() && isalpha(static_cast<unsigned char>(text[i])))
        ++i;
    v.area = text.substr(0, i);
    if (v.area.empty()) {
        *message = quoted + ": expected an area and an address, such as V100 or M0:16";
        return false;
    }
    const AreaKind *kind = FindAreaKind(v.area);
    if (!kind) {
        *message = quoted + ": unknown area '" + v.area + "' (areas: " + AreaNames() + ")";
        return false;
    }
    v.bit = kind->bit;

    std::string rest = text.substr(i);
    std::string valuesText;
    bool hasValues = false;
    const size_t eq = rest.find('=');
    if (eq != std::string::npos) {
        hasValues = true;
        valuesText = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
    }
    std::string stationText, countText;
    bool hasStation = false, hasCount = false;
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        hasStation = true;
        stationText = rest.substr(at + 1);
        rest = rest.substr(0, at);
    }
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        hasCount = true;
        countText = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    std::string viewText;
    const size_t viewColon = countText.find(':');
    if (viewColon != std::string::npos) {
        viewText = countText.substr(viewColon + 1);
        countText = countText.substr(0, viewColon);
    } else if (hasCount && !countText.empty() && isalpha(static_cast<unsigned char>(countText[0]))) {
        viewText = countText;  // V100:float: the view's own width
        hasCount = false;
    }
    const std::string addressText = rest;

    long n = 0;
    if (hasStation) {
        if (!multi) {
            *message = quoted + ": a station (@N) needs --multi";
            return false;
        }
        // Station 0 is the broadcast: only a write can go there.
        if (!ParseDecimal(stationText, hasValues ? 0 : 1, 247, &n)) {
            *message = quoted + ": bad station '" + stationText + "' (" + (hasValues ? "0" : "1") + "..247)";
            return false;
        }
        v.station = static_cast<int>(n);
    }
    if (hasCount) {
        if (!ParseDecimal(countText, 1, v.bit ? 2000 : 1000, &n)) {
            *message = quoted + ": bad count '" + countText + "' (1.." + (v.bit ? "2000" : "1000") + ")";
            return false;
        }
        v.count = static_cast<int>(n);
    }
    if (viewColon != std::string::npos || !viewText.empty()) {
        if (!FindView(viewText, &v.view)) {
            *message = quoted + ": unknown view '" + viewText + "' (views: " + ViewNames() + ")";
            return false;
        }
        if (v.bit) {
            *message = quoted + ": a " + viewText + " view needs a word area (" + v.area + " holds bits)";
            return false;
        }
        if (!hasCount)
            v.count = ViewWidth(v.view);
        if (v.count % ViewWidth(v.view) != 0) {
            *message = quoted + ": a " + viewText + " view takes two registers a value: the count must be even";
            return false;
        }
    }
    const int width = ViewWidth(v.view);

    if (hasValues) {
        if (!allowValues) {
            *message = quoted + ": a value is not allowed here";
            return false;
        }
        if (!kind->writable) {
            *message = quoted + ": area " + v.area + " is read-only";
            return false;
        }
        size_t start = 0, items = 0;
        for (;; ++items) {
            const size_t comma = valuesText.find(',', start);
            const std::string item = valuesText.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            std::string range = "0 or 1";
            const bool ok = v.bit ? (item == "0" || item == "1") : EncodeValue(v.view, item, &v.values, &range);
            if (!ok) {
                *message = quoted + ": bad value '" + item + "' (" + range + ")";
                return false;
            }
            if (v.bit)
                v.values.push_back(item == "1");
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        ++items;
        const size_t wanted = static_cast<size_t>(v.count / width);
        if ((hasCount || width > 1) && items == 1) {
            const std::vector<int> one = v.values;
            for (size_t k = 1; k < wanted; ++k)
                v.values.insert(v.values.end(), one.begin(), one.end());
        } else if (hasCount && items != wanted) {
            *message = quoted + ": " + std::to_string(items) + " values for a count of " + countText
                + (width > 1 ? " (" + std::to_string(wanted) + " " + viewText + " values)" : "");
            return false;
        }
        v.count = static_cast<int>(v.values.size());
    }

    // The driver's own check, with its English message; the extent is the
    // last element's distance from the first.
    int address = -1;
    const QString problem = driver.CheckAddrCorrect(QString::fromStdString(v.area), QString::fromStdString(addressText),
                                                    &address, v.count - 1, kEnglish, v.bit ? 0 : 1);
    if (!problem.isEmpty()) {
        *message = quoted + ": " + problem.toStdString();
        return false;
    }
    v.address = address;
    *out = v;
    return true;
}

void SetWordOrder(Variable *v, WordOrder order)
{
    // Swapping is its own inverse, so it runs only when the order changes; setting the same order
    // twice leaves the registers alone. A fresh Variable is marked low word first, which matches
    // what EncodeValue wrote.
    if (v->order != order)
        SwapWords(v->view, &v->values);
    v->order = order;
}

std::vector<std::string> ViewValues(const Variable &v, const std::vector<int> &raw, bool json)
{
    std::vector<std::string> out;
    const size_t width = static_cast<size_t>(ViewWidth(v.view));
    // Only whole values are formatted: five registers in a 32-bit view give two texts, and the
    // fifth is left out.
    for (size_t i = 0; i + width <= raw.size(); i += width)
        out.push_back(v.bit ? std::to_string(raw[i]) : FormatValue(v.view, &raw[i], v.order, json));
    return out;
}

std::string ElementName(const Variable &v, int offset, bool multi)
{
    // The offset counts bits or registers, not values: the second float from V100 starts at offset
    // 2 and is named V102.
    std::string name = v.area + std::to_string(v.address + offset);
    if (multi)
        name += "@" + std::to_string(v.station);
    return name;
}

} // namespace lnpoll
