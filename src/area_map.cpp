/*
 * Holds the fixed table of memory areas and the two ways into it. Text from outside goes through
 * FindArea, which compares names row by row and gives null for an unknown one. Code that already
 * has an AreaId uses AreaById, which indexes the table directly. Both hand out the table's own
 * constant rows, so callers share them and never free them.
 */
#include "area_map/area_map.h"

namespace {

// Rows must stand in AreaId order, because AreaById uses the id as index. Bit and word areas are
// addressed separately on the line, so T and TCV can share 0x3C00. Within one kind the ranges must
// not overlap: M starts at 0x0C00 and holds 12288 (0x3000) bits, so it ends just where T begins.
// stationGroup is not the id: SM has id 3 but group 6. Each editor limit is repeated in both its
// messages.
const AreaInfo kAreas[AREA_COUNT] = {
    //  id         name   kind      base    writable capacity group
    //  editor range and its messages
    { AREA_X,   "X",   BitArea,  0x0000, false, 1024,  0,
      1023,  { QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~1023"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~1023") } },
    { AREA_Y,   "Y",   BitArea,  0x0600, true,  1024,  1,
      1023,  { QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~1023"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~1023") } },
    { AREA_M,   "M",   BitArea,  0x0C00, true,  12288, 2,
      12286, { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~12286"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~12286") } },
    { AREA_SM,  "SM",  BitArea,  0x4200, true,  256,   6,
      214,   { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~214"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~214") } },
    { AREA_S,   "S",   BitArea,  0x7000, true,  2048,  3,
      2047,  { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~2047"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~2047") } },
    { AREA_T,   "T",   BitArea,  0x3C00, true,  1024,  4,
      1023,  { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~1023"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~1023") } },
    { AREA_C,   "C",   BitArea,  0x4000, true,  256,   5,
      255,   { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~255"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~255") } },
    { AREA_V,   "V",   WordArea, 0x0200, true,  14848, 7,
      14846, { QT_TRANSLATE_NOOP("QObject", "地址格式: ddddd, 范围: 0~14846"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:ddddd, range: 0~14846") } },
    { AREA_AI,  "AI",  WordArea, 0x0000, false, 256,   8,
      255,   { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~255"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~255") } },
    { AREA_AQ,  "AQ",  WordArea, 0x0100, true,  256,   9,
      255,   { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~255"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~255") } },
    { AREA_TCV, "TCV", WordArea, 0x3C00, true,  1024,  10,
      1023,  { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~1023"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~1023") } },
    { AREA_CCV, "CCV", WordArea, 0x4000, true,  256,   11,
      255,   { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~255"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~255") } },
    { AREA_SV,  "SV",  WordArea, 0x4400, true,  256,   12,
      153,   { QT_TRANSLATE_NOOP("QObject", "地址格式: dddd, 范围: 0~153"),
               QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range: 0~153") } },
};

// The terminator test comes first, so a name longer than areaName never reads past its end. The
// final test refuses a mere prefix: "T" matches the first letter of "TCV", but 'C' follows.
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
    // No area name exceeds three characters; a longer one added to the table needs this bound
    // raised.
    if (name.isEmpty() || name.size() > 3)
        return 0;
    for (int i = 0; i < AREA_COUNT; ++i) {
        if (NameEquals(name, kAreas[i].name))
            return &kAreas[i];
    }
    return 0;
}

// There is no range check: id must be a real area, never AREA_COUNT.
const AreaInfo &AreaById(AreaId id)
{
    return kAreas[id];
}
