// A run of elements of one area at one station: what a variable, a block or
// a request covers, in the area's own units (bits or registers) from its
// start. Whether two runs meet is asked in one place.
#ifndef LN_POLL_AREA_RANGE_H
#define LN_POLL_AREA_RANGE_H

#include "area_map.h"

#include <tuple>

namespace lnpoll {

struct AreaRange
{
    int station = 0;
    AreaId area = AREA_COUNT;
    int address = 0;
    int count = 0;

    bool holds(int atStation, AreaId inArea, int element) const
    {
        return atStation == station && inArea == area && element >= address && element < address + count;
    }
    bool overlaps(const AreaRange &o) const
    {
        return o.station == station && o.area == area && o.address < address + count && address < o.address + o.count;
    }
    bool operator<(const AreaRange &o) const
    {
        return std::tie(station, area, address, count) < std::tie(o.station, o.area, o.address, o.count);
    }
};

}  // namespace lnpoll

#endif
