// Variables and writes in the editor's form: V100:4, M0:16, TCV5, V100:4@2,
// V200=1,2,3, M5=1; with a typed view of the registers: V100:2:float=3.5.
#ifndef LN_POLL_VARIABLES_H
#define LN_POLL_VARIABLES_H

#include "area_map.h"
#include "area_range.h"
#include "typed_view.h"

#include <string>
#include <vector>

namespace lnpoll {

struct DriverLibrary;

// The driver's own area table, by exact name; null for an unknown one.
const AreaInfo *FindArea(const std::string &name);
std::string AreaNames();  // "X Y M ..." for messages

// The area of an id, or null for AREA_COUNT (none).
inline const AreaInfo *AreaOf(AreaId id)
{
    return id == AREA_COUNT ? nullptr : &AreaById(id);
}

struct Variable
{
    std::string text;     // as typed
    std::string area;     // the name, as the driver takes it
    AreaId areaId = AREA_COUNT;  // the same area, found once when the variable is made
    bool bit = false;
    int address = 0;
    int count = 1;        // bits or registers
    int station = 1;
    View view = View::Plain;
    WordOrder order = WordOrder::LowFirst;  // of a 32-bit view
    std::vector<int> values;  // of a write: one per bit or register

    AreaRange range() const { return AreaRange{ station, areaId, address, count }; }
};

// Parses "AREA ADDR [:COUNT] [:VIEW] [@STATION] [=V1,V2,...]"; the count is
// in registers, and without one a view takes its own width. A write's
// registers come out low word first. The address is checked
// with the driver's own CheckAddrCorrect (English message). A write needs
// `allowValues`; a station suffix needs multi-station mode. Returns false
// with a one-line message.
bool ParseVariable(const std::string &text, const DriverLibrary &driver, int defaultStation, bool multi,
                   bool allowValues, Variable *out, std::string *message);

// Sets the word order of a 32-bit view, reordering a write's registers.
void SetWordOrder(Variable *v, WordOrder order);

// The values of a variable from its registers (or bits), in its view: one
// per bit or register, or one per two registers of a 32-bit view.
std::vector<std::string> ViewValues(const Variable &v, const std::vector<int> &raw, bool json);

// "V100", "V100@2" (multi-station), for the element at `offset`.
std::string ElementName(const Variable &v, int offset, bool multi);

} // namespace lnpoll

#endif
