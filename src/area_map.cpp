#include "area_map.h"

namespace {

const AreaInfo kAreas[AREA_COUNT] = {
    //  id         name   kind      base    writable capacity group
    { AREA_X,   "X",   BitArea,  0x0000, false, 1024,  0 },
    { AREA_Y,   "Y",   BitArea,  0x0600, true,  1024,  1 },
    { AREA_M,   "M",   BitArea,  0x0C00, true,  12288, 2 },
    { AREA_SM,  "SM",  BitArea,  0x4200, true,  256,   6 },
    { AREA_S,   "S",   BitArea,  0x7000, true,  2048,  3 },
    { AREA_T,   "T",   BitArea,  0x3C00, true,  1024,  4 },
    { AREA_C,   "C",   BitArea,  0x4000, true,  256,   5 },
    { AREA_V,   "V",   WordArea, 0x0200, true,  14848, 7 },
    { AREA_AI,  "AI",  WordArea, 0x0000, false, 256,   8 },
    { AREA_AQ,  "AQ",  WordArea, 0x0100, true,  256,   9 },
    { AREA_TCV, "TCV", WordArea, 0x3C00, true,  1024,  10 },
    { AREA_CCV, "CCV", WordArea, 0x4000, true,  256,   11 },
    { AREA_SV,  "SV",  WordArea, 0x4400, true,  256,   12 },
};

bool NameEquals(const QString &name, const char *areaName)
{
    for (int i = 0; i < name.size(); ++i) {
        if (areaName[i] == '\0' || name.at(i).unicode() != static_cast<ushort>(areaName[i]))
            return false;
    }
    return areaName[name.size()] == '\0';
}

} // namespace

const AreaInfo *FindArea(const QString &name)
{
    if (name.isEmpty() || name.size() > 3)
        return 0;
    for (int i = 0; i < AREA_COUNT; ++i) {
        if (NameEquals(name, kAreas[i].name))
            return &kAreas[i];
    }
    return 0;
}

const AreaInfo &AreaById(AreaId id)
{
    return kAreas[id];
}
