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
const int kStationsPerArea = lnmodbus::kLastStationByte + 1;  // every (area, station) pair gets its own key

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

// A piece while planning: where it lies, which host variable it came from and
// which group (area, or area and station) it joins. Sorting and merging touch
// only these few bytes; a full record is made for the first piece of each
// block only, so a large host list stays cheap.
struct PlanPiece
{
    int address;
    int length;
    int source;  // index in the host's list
    int group;   // in output order
};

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

// One stable counting pass: `to` gets the pieces of `from` ordered by
// bucket(piece), below `buckets`; from the last piece when `backwards`.
template <typename Bucket>
void CountingPass(const QVector<PlanPiece> &from, QVector<PlanPiece> &to, int buckets, bool backwards, Bucket bucket,
                  QVector<int> *starts = 0)
{
    const int n = from.size();
    QVector<int> next(buckets + 1, 0);
    for (int i = 0; i < n; ++i)
        ++next[bucket(from.at(i)) + 1];
    for (int b = 1; b <= buckets; ++b)
        next[b] += next[b - 1];
    if (starts)
        *starts = next;
    to.resize(n);
    PlanPiece *out = to.data();
    for (int k = 0; k < n; ++k) {
        const PlanPiece &p = from.at(backwards ? n - 1 - k : k);
        out[next[bucket(p)]++] = p;
    }
}

// Orders the pieces by group, then by address, in time linear in their
// number: a least-significant-digit radix sort, 7 bits of the address per
// pass (two passes below 16,384; addresses are below the area's capacity,
// at most 14,848, since ReadableLength clips them), then one pass over the
// groups. Every pass is stable, and the first takes the pieces from the
// last when `latestFirst`, so that equal addresses come in the host's order
// within a group, or in its reverse. 128 buckets a pass keep the scattered
// writes few streams wide, so a large list sorts as fast per piece as a
// small one. groupStart gets groups + 1 entries: group g holds
// sorted[groupStart[g]] up to sorted[groupStart[g + 1]].
void SortByGroupAndAddress(QVector<PlanPiece> &pieces, int groups, int addressEnd, bool latestFirst,
                           QVector<PlanPiece> &sorted, QVector<int> &groupStart)
{
    const int kDigitBits = 7;
    const int kDigits = 1 << kDigitBits;
    bool backwards = latestFirst;
    for (int shift = 0; shift == 0 || (addressEnd - 1) >> shift > 0; shift += kDigitBits) {
        CountingPass(pieces, sorted, kDigits, backwards,
                     [shift](const PlanPiece &p) { return (p.address >> shift) & (kDigits - 1); });
        pieces.swap(sorted);
        backwards = false;
    }
    CountingPass(
        pieces, sorted, groups, backwards, [](const PlanPiece &p) { return p.group; }, &groupStart);
}

// Merges each group's address-sorted pieces into blocks, each a record of its
// first piece, group after group.
void MergeGroups(QVector<PlanPiece> &pieces, const QVector<const AreaInfo *> &areaOfGroup, int addressEnd,
                 bool latestFirst, const Limits &limits, const QList<Keyboard> &variables, const ComInfo *info,
                 bool perStation, QList<RW_VAR> &out)
{
    QVector<PlanPiece> sorted;
    QVector<int> groupStart;
    const int groups = areaOfGroup.size();
    SortByGroupAndAddress(pieces, groups, addressEnd, latestFirst, sorted, groupStart);
    auto startBlock = [&](const PlanPiece &p, int address, int length) {
        const Keyboard &key = variables.at(p.source);
        RW_VAR block = PieceOf(key, info, perStation ? key.station : info->defaultStation);
        block.address = address;
        block.length = length;
        return block;
    };
    for (int g = 0; g < groups; ++g) {
        const PlanPiece *first = sorted.constData() + groupStart.at(g);
        const PlanPiece *last = sorted.constData() + groupStart.at(g + 1);
        if (areaOfGroup.at(g)->kind == BitArea)
            MergeBlocks(first, last, kBitsPerByte, limits.bitMergeBits, out, startBlock);
        else
            MergeBlocks(first, last, 1, limits.wordRegisters, out, startBlock);
    }
}

// Cuts a variable and appends its pieces, in address order; addressEnd grows
// to one past the highest piece address.
void AppendPieces(const Keyboard &key, int length, int source, int group, const AreaInfo &area, const Limits &limits,
                  QVector<PlanPiece> &pieces, int *addressEnd)
{
    CutPieces(key.address, length, CutLimit(area, limits), [&](int pieceAddress, int pieceLength) {
        PlanPiece p = { pieceAddress, pieceLength, source, group };
        pieces.push_back(p);
        *addressEnd = std::max(*addressEnd, pieceAddress + 1);
    });
}

void PlanPerArea(const QList<Keyboard> &variables, const ComInfo *info, const Limits &limits, QList<RW_VAR> &out)
{
    QVector<PlanPiece> pieces;
    pieces.reserve(variables.size());
    int addressEnd = 0;
    for (int i = 0; i < variables.size(); ++i) {
        const Keyboard &key = variables.at(i);
        int length = 0;
        const AreaInfo *area = PlannableArea(key, &length);
        if (!area)
            continue;
        // AreaId runs in output order: the bit areas first, then the word areas.
        AppendPieces(key, length, i, area->id, *area, limits, pieces, &addressEnd);
    }
    QVector<const AreaInfo *> areaOfGroup;
    for (int id = 0; id < AREA_COUNT; ++id)
        areaOfGroup.push_back(&AreaById(static_cast<AreaId>(id)));
    MergeGroups(pieces, areaOfGroup, addressEnd, false, limits, variables, info, false, out);
}

void PlanPerStation(const QList<Keyboard> &variables, const ComInfo *info, const Limits &limits, QList<RW_VAR> &out)
{
    // Group of each (area, station) key, in order of first appearance; -1: none yet.
    QVector<int> groupOfKey(AREA_COUNT * kStationsPerArea, -1);
    QVector<const AreaInfo *> areaOfGroup;
    QVector<PlanPiece> pieces;
    pieces.reserve(variables.size());
    int addressEnd = 0;
    for (int i = 0; i < variables.size(); ++i) {
        const Keyboard &key = variables.at(i);
        int length = 0;
        const AreaInfo *area = PlannableArea(key, &length);
        if (!area)
            continue;
        int &group = groupOfKey[area->stationGroup * kStationsPerArea + key.station];
        if (group < 0) {
            group = areaOfGroup.size();
            areaOfGroup.push_back(area);
        }
        AppendPieces(key, length, i, group, *area, limits, pieces, &addressEnd);
    }
    // Equal addresses merge latest-inserted first.
    MergeGroups(pieces, areaOfGroup, addressEnd, true, limits, variables, info, true, out);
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
        if (info->multiStation == 0) {
            // No block for a station no frame can name: its frames would
            // reach another station, 256 every station as a broadcast.
            if (lnmodbus::IsStationByte(info->defaultStation))
                PlanPerArea(variables, info, limits, planned);
        } else {
            PlanPerStation(variables, info, limits, planned);
        }
    }
    return ReplaceReadList(planned, !variables.isEmpty());
}

int QueueOnceRead(RW_VAR &var)
{
    Korlund_LN_Series &d = PLC_driver;
    const ComInfo *info = d.comInfo;
    if (var.address < 0 || var.length < 0)
        return 0;
    const int station = info->multiStation == 0 ? info->defaultStation : var.station;
    if (!lnmodbus::IsStationByte(station))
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
    var.station = station;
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
