/*
 * Turns a variable as typed into a checked Variable, and raw registers into text. ParseVariable
 * cuts the text at its marks, then runs checks that build on each other: the area decides bits or
 * words, which bounds the count; the view may set the count; the values may replace it; the
 * driver's address check comes last because it needs the final count. The first failure ends the
 * chain with its message. A write's registers stay low word first until SetWordOrder changes them.
 */
#include "variables.h"

#include "driver_library.h"
#include "line_options.h"
#include "modbus_rtu.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace lnpoll {

namespace {

const char kEnglish = 1;

// A variable's text cut at its marks, before any part is checked.
struct VariableText
{
    std::string quoted;  // for messages
    const AreaInfo *area = nullptr;
    std::string address, count, view, station, values;
    // An absent part and an empty one differ, so the text alone cannot tell: "V100=" has a values
    // part with nothing in it.
    bool hasCount = false, hasView = false, hasStation = false, hasValues = false;
};

// Takes the suffix that starts at `mark` off the end of `rest`.
bool TakeSuffix(std::string *rest, char mark, std::string *suffix)
{
    // The first mark counts, so later ones stay inside the suffix: "100:2:float" cut at ':' leaves
    // "100" and "2:float".
    const size_t at = rest->find(mark);
    if (at == std::string::npos)
        return false;
    *suffix = rest->substr(at + 1);
    rest->resize(at);
    return true;
}

bool SplitText(const std::string &text, Variable *v, VariableText *t, std::string *message)
{
    size_t i = 0;
    while (i < text.size() && isalpha(static_cast<unsigned char>(text[i])))
        ++i;
    v->area = text.substr(0, i);
    if (v->area.empty()) {
        *message = t->quoted + ": expected an area and an address, such as V100 or M0:16";
        return false;
    }
    t->area = FindArea(v->area);
    if (!t->area) {
        *message = t->quoted + ": unknown area '" + v->area + "' (areas: " + AreaNames() + ")";
        return false;
    }
    v->areaId = t->area->id;
    v->bit = IsBitArea(t->area);

    // The marks come off from the right end of the form, each cut leaving a shorter rest.
    // V100:2:float@3=3.5 gives up "3.5", then "3", then "2:float", which leaves the address "100";
    // the count is then cut once more into "2" and "float".
    std::string rest = text.substr(i);
    t->hasValues = TakeSuffix(&rest, '=', &t->values);
    t->hasStation = TakeSuffix(&rest, '@', &t->station);
    t->hasCount = TakeSuffix(&rest, ':', &t->count);
    t->hasView = TakeSuffix(&t->count, ':', &t->view);
    if (!t->hasView && t->hasCount && !t->count.empty() && isalpha(static_cast<unsigned char>(t->count[0]))) {
        t->view = t->count;  // V100:float: the view's own width
        t->hasView = true;
        t->hasCount = false;
    }
    t->address = rest;
    return true;
}

bool CheckStation(const VariableText &t, bool multi, Variable *v, std::string *message)
{
    // Without a suffix the default station set by ParseVariable stands.
    if (!t.hasStation)
        return true;
    if (!multi) {
        *message = t.quoted + ": a station (@N) needs --multi";
        return false;
    }
    // The broadcast station: only a write can go there.
    const int lowest = t.hasValues ? lnmodbus::kBroadcastStation : lnmodbus::kFirstStation;
    int64_t n = 0;
    if (!lnserial::ParseDigits(t.station, lowest, lnmodbus::kLastStation, &n)) {
        *message = t.quoted + ": bad station '" + t.station + "' (" + std::to_string(lowest) + ".."
            + std::to_string(lnmodbus::kLastStation) + ")";
        return false;
    }
    v->station = static_cast<int>(n);
    return true;
}

bool CheckCount(const VariableText &t, Variable *v, std::string *message)
{
    if (!t.hasCount)
        return true;
    int64_t n = 0;
    // The limit depends on v->bit, so SplitText must have found the area first.
    if (!lnserial::ParseDigits(t.count, 1, v->bit ? 2000 : 1000, &n)) {
        *message = t.quoted + ": bad count '" + t.count + "' (1.." + (v->bit ? "2000" : "1000") + ")";
        return false;
    }
    v->count = static_cast<int>(n);
    return true;
}

bool CheckView(const VariableText &t, Variable *v, std::string *message)
{
    if (!t.hasView)
        return true;
    if (!FindView(t.view, &v->view)) {
        *message = t.quoted + ": unknown view '" + t.view + "' (views: " + ViewNames() + ")";
        return false;
    }
    if (v->bit) {
        *message = t.quoted + ": a " + t.view + " view needs a word area (" + v->area + " holds bits)";
        return false;
    }
    // Only a missing count is filled in: V100:float becomes 2 registers, while V100:4:float keeps
    // its 4 and holds two values. A count of 3 leaves a remainder of 1 and is refused below.
    if (!t.hasCount)
        v->count = ViewWidth(v->view);
    if (v->count % ViewWidth(v->view) != 0) {
        *message = t.quoted + ": a " + t.view + " view takes two registers a value: the count must be even";
        return false;
    }
    return true;
}

// A write's values, one per bit or register; a single value fills the count.
bool CheckValues(const VariableText &t, bool allowValues, Variable *v, std::string *message)
{
    if (!t.hasValues)
        return true;
    if (!allowValues) {
        *message = t.quoted + ": a value is not allowed here";
        return false;
    }
    if (!t.area->writable) {
        *message = t.quoted + ": area " + v->area + " is read-only";
        return false;
    }
    size_t start = 0, items = 0;
    // The loop counts commas, and the increment after it adds the last item: "1,2,3" leaves with 2
    // and becomes 3. An empty text still makes one empty item, which has to pass the value check
    // like the others.
    for (;; ++items) {
        const size_t comma = t.values.find(',', start);
        const std::string item = t.values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string range = "0 or 1";
        const bool ok = v->bit ? (item == "0" || item == "1") : EncodeValue(v->view, item, &v->values, &range);
        if (!ok) {
            *message = t.quoted + ": bad value '" + item + "' (" + range + ")";
            return false;
        }
        if (v->bit)
            v->values.push_back(item == "1");
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    ++items;
    const int width = ViewWidth(v->view);
    // Counted in values, not registers: V100:4:float wants 4 / 2 = 2.
    const size_t wanted = static_cast<size_t>(v->count / width);
    if ((t.hasCount || width > 1) && items == 1) {
        // Copied first, because a vector must not insert a range of itself. V100:4=7 becomes
        // 7,7,7,7; for V100:4:float=1.5 the pair of registers is repeated once.
        const std::vector<int> one = v->values;
        for (size_t k = 1; k < wanted; ++k)
            v->values.insert(v->values.end(), one.begin(), one.end());
    } else if (t.hasCount && items != wanted) {
        *message = t.quoted + ": " + std::to_string(items) + " values for a count of " + t.count
            + (width > 1 ? " (" + std::to_string(wanted) + " " + t.view + " values)" : "");
        return false;
    }
    // Without a typed count the list sets it: V200=1,2,3 gets 3, and V100:float=1,2 gets 4
    // registers. From here on count and values agree in size.
    v->count = static_cast<int>(v->values.size());
    return true;
}

// The driver's own check, with its English message; the extent is the last
// element's distance from the first.
bool CheckAddress(const VariableText &t, const DriverLibrary &driver, Variable *v, std::string *message)
{
    // A failed check of several elements is tried again with an extent of 0. If that passes, the
    // start is good and only the length is at fault, so the message can say how many fit: with a
    // last element of 100 and a start at 98, that is 3. Otherwise the driver's own message is
    // passed on.
    int address = -1;
    const QString problem = driver.CheckAddrCorrect(QString::fromStdString(v->area), QString::fromStdString(t.address),
                                                    &address, v->count - 1, kEnglish, v->bit ? 0 : 1);
    if (!problem.isEmpty() && v->count > 1
        && driver.CheckAddrCorrect(QString::fromStdString(v->area), QString::fromStdString(t.address), &address, 0,
                                   kEnglish, v->bit ? 0 : 1)
               .isEmpty()) {
        // The address is in range: it is the count that runs past the end.
        const int last = t.area->editorLargest;
        *message = t.quoted + ": " + std::to_string(v->count) + (v->bit ? " bits" : " registers") + " from "
            + v->area + std::to_string(address) + " run past the end of " + v->area + " (the last is " + v->area
            + std::to_string(last) + ": at most " + std::to_string(last - address + 1) + " from here)";
        return false;
    }
    if (!problem.isEmpty()) {
        *message = t.quoted + ": " + problem.toStdString();
        return false;
    }
    v->address = address;
    return true;
}

} // namespace

const AreaInfo *FindArea(const std::string &name)
{
    // The leading :: is needed: inside this namespace the plain name finds this function, which
    // takes no QString.
    return ::FindArea(QString::fromStdString(name));
}

std::string AreaNames()
{
    std::string names;
    for (int id = 0; id < AREA_COUNT; ++id)
        names += (names.empty() ? "" : " ") + std::string(AreaById(static_cast<AreaId>(id)).name);
    return names;
}

bool ParseVariable(const std::string &text, const DriverLibrary &driver, int defaultStation, bool multi,
                   bool allowValues, Variable *out, std::string *message)
{
    // Built in a local copy, so a failed parse leaves *out as it was.
    Variable v;
    v.text = text;
    v.station = defaultStation;
    VariableText t;
    t.quoted = "'" + text + "'";
    if (!SplitText(text, &v, &t, message) || !CheckStation(t, multi, &v, message) || !CheckCount(t, &v, message)
        || !CheckView(t, &v, message) || !CheckValues(t, allowValues, &v, message)
        || !CheckAddress(t, driver, &v, message))
        return false;
    *out = v;
    return true;
}

void SetWordOrder(Variable *v, WordOrder order)
{
    // Swapping twice would undo itself, so the registers move only when the order really changes,
    // and a repeated call does nothing. The order is stored with them to keep the two in step.
    if (v->order != order)
        SwapWords(v->view, &v->values);
    v->order = order;
}

std::vector<std::string> ViewValues(const Variable &v, const std::vector<int> &raw, bool json)
{
    std::vector<std::string> out;
    const size_t width = static_cast<size_t>(ViewWidth(v.view));
    // Registers short of a whole value at the end are left out: 5 of them in a 32-bit view give
    // two values. Bits bypass FormatValue, so `json` changes nothing for them.
    for (size_t i = 0; i + width <= raw.size(); i += width)
        out.push_back(v.bit ? std::to_string(raw[i]) : FormatValue(v.view, &raw[i], v.order, json));
    return out;
}

std::string ElementName(const Variable &v, int offset, bool multi)
{
    // The offset counts bits or registers, not values of a view: offset 2 from V100 is V102, the
    // second float.
    std::string name = v.area + std::to_string(v.address + offset);
    if (multi)
        name += "@" + std::to_string(v.station);
    return name;
}

} // namespace lnpoll
