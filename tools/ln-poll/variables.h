// Variables and writes in the editor's form: V100:4, M0:16, TCV5, V100:4@2,
// V200=1,2,3, M5=1.
#ifndef LN_POLL_VARIABLES_H
#define LN_POLL_VARIABLES_H

#include <string>
#include <vector>

namespace lnpoll {

struct DriverLibrary;

struct AreaKind
{
    const char *name;
    bool bit;
    bool writable;
};

// The controller's areas as the host knows them; null for an unknown name.
const AreaKind *FindAreaKind(const std::string &name);
std::string AreaNames();  // "X Y M ..." for messages

struct Variable
{
    std::string text;     // as typed
    std::string area;
    bool bit = false;
    int address = 0;
    int count = 1;        // bits or registers
    int station = 1;
    std::vector<int> values;  // of a write: one per bit or register
};

// Parses "AREA ADDR [:COUNT] [@STATION] [=V1,V2,...]". The address is checked
// with the driver's own CheckAddrCorrect (English message). A write needs
// `allowValues`; a station suffix needs multi-station mode. Returns false
// with a one-line message.
bool ParseVariable(const std::string &text, const DriverLibrary &driver, int defaultStation, bool multi,
                   bool allowValues, Variable *out, std::string *message);

// "V100", "V100@2" (multi-station), for the element at `offset`.
std::string ElementName(const Variable &v, int offset, bool multi);

} // namespace lnpoll

#endif
