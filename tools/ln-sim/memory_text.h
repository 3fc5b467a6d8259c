// Memory ranges typed on ln-sim's command line: presets (V100=1,2,3, M5@2=1)
// and dumps (V:100:4, V100:4@2), and the dump lines printed for them.
#ifndef LN_SIM_MEMORY_TEXT_H
#define LN_SIM_MEMORY_TEXT_H

#include "ln_sim.h"

#include <string>
#include <vector>

namespace lnsim {

struct MemoryRange
{
    std::string text;         // as typed
    const Area *area = nullptr;
    int from = 0;
    int count = 1;
    int station = -1;         // -1: the first served station
    std::vector<int> values;  // of a preset
};

// "AREA ADDRESS[@STATION]=V1,V2,...": one value per element from ADDRESS on.
bool ParsePreset(const std::string &text, MemoryRange *out, std::string *error);
// "AREA:FROM:COUNT[@STATION]", or "AREA FROM[:COUNT][@STATION]" as the editor writes it.
bool ParseDump(const std::string &text, MemoryRange *out, std::string *error);

// "(1..247)": the stations a controller may answer, for the messages.
std::string StationRange();

void Apply(Simulator &sim, const MemoryRange &preset);
// "V100:4@1 = 1 2 3 0"
std::string DumpLine(const Simulator &sim, const MemoryRange &range, int station);

} // namespace lnsim

#endif
