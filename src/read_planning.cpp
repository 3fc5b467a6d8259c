// Turns the host's variables into the cyclic list of block reads, and queues one-shot reads.
#include "read_planning.h"

#include "area_map/area_map.h"
#include "driver_common.h"
#include "request_lists.h"

// Qt containers, not std ones: the standard allocator of newer compilers
// imports a libstdc++ helper that the panels' older runtimes lack.
#include <QVector>

#include <algorithm>
#include <limits.h>

namespace {

const int kBitsPerByte = 8;
const int kMaxReadCoils = kBitsPerByte * kMaxReadCoilBytes;
const int kStationsPerArea = 256;  // station is one byte: every (area, station) pair gets its own key

// Limits of one rebuild or one one-shot request. maxBlockLength is the host's
// wish; the Modbus limits of one request cap it, so that every block is sent.
struct Limits
{
    int wordRegisters;  // cutting and merging of word areas
    int bitMergeBits;   // how far a bit block may grow from its start
    int bitCutBits;     // longest bit piece: one short of a whole request so an
                        // unaligned piece, widened to bytes, still fits one read
    int onceBitBytes;   // one-shot bit pieces, already in bytes
};

Limits LimitsOf(const ComInfo *info)
{
    const int n = BlockLength(info);
    Limits l;
    l.wordRegisters = std::min(n, kMaxReadRegisters);
    l.onceBitBytes = std::min(n, kMaxReadCoilBytes);
    l.bitMergeBits = kBitsPerByte * l.onceBitBytes;
    // min(8n, 2000 - 7), without 8n overflowing for a huge maxBlockLength.
    const int longestBitPiece = kMaxReadCoils - (kBitsPerByte - 1);
    l.bitCutBits = n > longestBitPiece / kBitsPerByte ? longestBitPiece : kBitsPerByte * n;
    return l;
}

// A piece while planning: where it lies and which host variable it came
// from. Sorting and merging touch only these few bytes; a full record is made
// for the first piece of each block only, so a large host list stays cheap.
struct PlanPiece
{
    int address;
    int length;
    int source;  // index in the host's list
};

template <typename Piece>
bool ByAddress(const Piece &a, const Piece &b)
{
    return a.address < b.address;
}

// Calls emit(address, length) for each piece of at most `limit` units, in address order.
template <typename Emit>
void CutPieces(int address, int length, int limit, Emit emit)
{
    if (limit < 1)
        limit = 1;
    if (length <= limit) {
        emit(address, length);
        return;
    }
    const int rest = length % limit;
    const int count = length / limit + (rest > 0 ? 1 : 0);
    for (int i = 0; i < count; ++i)
        emit(address + i * limit, (i == count - 1 && rest > 0) ? rest : limit);
}

// The merge over address-sorted pieces, for both kinds of area. `unit` is 8 for
// bit areas, whose blocks start on a byte boundary and count bytes, and 1 for
// word areas. A piece inside the current block is skipped; one that ends within
// `limit` (in bits or registers) of the block's start extends it; any other
// opens a new block, made by startBlock(piece, address, length) from its first
// piece. 64-bit arithmetic: a block end may pass INT_MAX by up to a byte of bits.
template <typename It, typename StartBlock>
void MergeBlocks(It first, It last, int unit, int limit, QList<RW_VAR> &out, StartBlock startBlock)
{
    bool open = false;
    qint64 start = 0;
    qint64 units = 0;
    for (It it = first; it != last; ++it) {
        if (it->length < 1)
            continue;
        const qint64 a = it->address;
        const qint64 end = a + it->length;
        if (open) {
            const qint64 blockEnd = start + unit * units;
            if (a < blockEnd && end <= blockEnd)
                continue;
            const qint64 span = end - start;
            if (span <= limit) {
                units = (span + unit - 1) / unit;
                out.last().length = static_cast<int>(units);
                continue;
            }
        }
        const int offset = it->address % unit;
        const int blockAddress = it->address - offset;
        const int blockUnits = static_cast<int>((static_cast<qint64>(offset) + it->length + unit - 1) / unit);
        out.append(startBlock(*it, blockAddress, blockUnits));
        start = blockAddress;
        units = blockUnits;
        open = true;
    }
}

// The units of a variable worth reading: those inside the area's mirror, the
// only ones the host can ever be shown. Clipping also keeps an absurd length
// from being cut into millions of pieces. 0 when nothing is left.
int ReadableLength(const AreaInfo &area, int address, int length)
{
    if (length <= 0 || address < 0 || address >= area.capacity)
        return 0;
    return static_cast<int>(std::min<qint64>(length, static_cast<qint64>(area.capacity) - address));
}

// The area of a variable worth planning, with its readable length; null for
// an unknown area or a variable with nothing to read.
const AreaInfo *PlannableArea(const Keyboard &key, int *length)
{
    const AreaInfo *area = FindArea(key.areaName);
    *length = area ? ReadableLength(*area, key.address, key.length) : 0;
    return *length > 0 ? area : 0;
}

RW_VAR PieceOf(const Keyboard &key, const ComInfo *info, int station)
{
    RW_VAR v = RW_VAR();
    v.requestType = 0;
    v.requestId = -1;
    v.rwMode = 0;
    v.hostRef1 = info->hostRef1;
    v.hostRef2 = info->hostRef2;
    v.areaName = key.areaName;
    v.auxText = key.auxText;
    v.address = key.address;
    v.station = station;
    v.length = key.length;
    return v;
}

int CutLimit(const AreaInfo &area, const Limits &limits)
{
    return area.kind == BitArea ? limits.bitCutBits : limits.wordRegisters;
}

// Sorts one group's pieces by address (stably: equal addresses keep their
// order) and merges them into blocks, each a record of its first piece.
void MergeGroup(const AreaInfo &area, QVector<PlanPiece> &pieces, const Limits &limits,
                const QList<Keyboard> &variables, const ComInfo *info, bool perStation, QList<RW_VAR> &out)
{
    std::stable_sort(pieces.begin(), pieces.end(), ByAddress<PlanPiece>);
    auto startBlock = [&](const PlanPiece &p, int address, int length) {
        const Keyboard &key = variables.at(p.source);
        RW_VAR block = PieceOf(key, info, perStation ? key.station : info->defaultStation);
        block.address = address;
        block.length = length;
        return block;
    };
    if (area.kind == BitArea)
        MergeBlocks(pieces.begin(), pieces.end(), kBitsPerByte, limits.bitMergeBits, out, startBlock);
    else
        MergeBlocks(pieces.begin(), pieces.end(), 1, limits.wordRegisters, out, startBlock);
}

void AppendPieces(const Keyboard &key, int length, int source, const AreaInfo &area, const Limits &limits,
                  QVector<PlanPiece> &pieces)
{
    CutPieces(key.address, length, CutLimit(area, limits), [&](int address, int length) {
        PlanPiece p = { address, length, source };
        pieces.push_back(p);
    });
}

void PlanPerArea(const QList<Keyboard> &variables, const ComInfo *info, const Limits &limits, QList<RW_VAR> &out)
{
    QVector<PlanPiece> pieces[AREA_COUNT];
    for (int i = 0; i < variables.size(); ++i) {
        const Keyboard &key = variables.at(i);
        int length = 0;
        const AreaInfo *area = PlannableArea(key, &length);
        if (!area)
            continue;
        AppendPieces(key, length, i, *area, limits, pieces[area->id]);
    }
    // AreaId runs in output order: the bit areas first, then the word areas.
    for (int id = 0; id < AREA_COUNT; ++id)
        MergeGroup(AreaById(static_cast<AreaId>(id)), pieces[id], limits, variables, info, false, out);
}

struct StationGroup
{
    const AreaInfo *area;
    QVector<PlanPiece> pieces;  // in insertion order
};

void PlanPerStation(const QList<Keyboard> &variables, const ComInfo *info, const Limits &limits, QList<RW_VAR> &out)
{
    QHash<int, int> groupOfKey;           // key -> position in groups
    QVector<StationGroup> groups;     // in order of first appearance
    for (int i = 0; i < variables.size(); ++i) {
        const Keyboard &key = variables.at(i);
        int length = 0;
        const AreaInfo *area = PlannableArea(key, &length);
        if (!area)
            continue;
        const int groupKey = area->stationGroup * kStationsPerArea + key.station;
        QHash<int, int>::const_iterator found = groupOfKey.constFind(groupKey);
        int index;
        if (found == groupOfKey.constEnd()) {
            index = groups.size();
            groupOfKey.insert(groupKey, index);
            StationGroup group;
            group.area = area;
            groups.push_back(group);
        } else {
            index = found.value();
        }
        AppendPieces(key, length, i, *area, limits, groups[index].pieces);
    }
    for (StationGroup &group : groups) {
        // Equal addresses merge latest-inserted first.
        std::reverse(group.pieces.begin(), group.pieces.end());
        MergeGroup(*group.area, group.pieces, limits, variables, info, true, out);
    }
}

// The one-shot duplicate rule: these fields name a waiting piece.
bool SameOnceRequest(const RW_VAR &a, const RW_VAR &b)
{
    return a.requestType == b.requestType && a.requestId == b.requestId && a.station == b.station
        && a.address == b.address && a.length == b.length && a.areaName == b.areaName;
}

bool WaitsInOnceList(const RW_VAR &piece)
{
    for (const RW_VAR &entry : PLC_driver.onceList) {
        if (SameOnceRequest(entry, piece))
            return true;
    }
    return false;
}

} // namespace

// Planned outside the lock into a list of its own, which then replaces the
// cyclic list in one step: the cycle never waits on the planning, and a
// planning that runs out of memory leaves the old list in place.
int PlanReadList(const QList<Keyboard> &variables)
{
    Korlund_LN_Series &d = PLC_driver;
    ComInfo *info = d.comInfo;
    QList<RW_VAR> planned;
    if (!variables.isEmpty()) {
        const Limits limits = LimitsOf(info);
        if (info->multiStation == 0)
            PlanPerArea(variables, info, limits, planned);
        else
            PlanPerStation(variables, info, limits, planned);
    }
    return ReplaceReadList(planned, !variables.isEmpty());
}

int QueueOnceRead(RW_VAR &var)
{
    Korlund_LN_Series &d = PLC_driver;
    const ComInfo *info = d.comInfo;
    if (var.address < 0 || var.length < 0)
        return 0;
    // No frame can be built for an unknown area: queued, it would block the list.
    const AreaInfo *area = FindArea(var.areaName);
    if (!area)
        return 0;

    const Limits limits = LimitsOf(info);
    const bool bits = area->kind == BitArea;
    qint64 start = var.address;
    qint64 units = var.length;
    if (bits) {
        // Whole bytes plus one: bits ending on a byte boundary read one byte
        // beyond it, which only refreshes more of the mirror.
        const int offset = var.address % kBitsPerByte;
        start -= offset;
        units = (offset + units) / kBitsPerByte + 1;
    }
    // Nothing past the area's mirror is read: the host could never be shown it,
    // and the extra byte of a read ending on the area's last byte would make a
    // controller refuse the whole request.
    const qint64 capacity = bits ? area->capacity / kBitsPerByte : area->capacity;
    const qint64 first = bits ? start / kBitsPerByte : start;
    if (first >= capacity)
        return 0;
    units = std::min(units, capacity - first);
    const qint64 step = bits ? limits.onceBitBytes : limits.wordRegisters;
    const qint64 stride = bits ? kBitsPerByte * step : step;
    const qint64 count = (units + step - 1) / step;

    var.spare3 = 0;
    var.spare4 = 0;
    if (info->multiStation == 0)
        var.station = info->defaultStation;
    var.address = static_cast<int>(start);
    var.length = static_cast<int>(units);

    LockGuard lock(d.listMutex);
    // A request is queued whole or not at all: a host waiting for its callback
    // must never wait for pieces that were dropped.
    const int room = ListRoom(d.onceList);
    QList<RW_VAR> fresh;
    bool fits = true;
    for (qint64 i = 0; i < count; ++i) {
        var.address = static_cast<int>(start + i * stride);
        var.length = static_cast<int>(i == count - 1 ? units - i * step : step);
        if (WaitsInOnceList(var))
            continue;
        if (fresh.size() == room) {
            fits = false;  // and a huge request must not spin here under the lock
            break;
        }
        fresh.append(var);
    }
    if (!fits) {
        var.address = static_cast<int>(start + (count - 1) * stride);
        var.length = static_cast<int>(units - (count - 1) * step);
        return 0;
    }
    AppendAllIfRoom(d.onceList, fresh);
    return d.onceList.size();
}
