// The local image of the controller's memory: fixed arrays for one controller,
// a per-station cache for several. Filled from replies, read and written by
// the host. Nothing here ever touches memory outside an area's array.
#include "mirror.h"

#include "area_map/area_map.h"
#include "driver_common.h"
#include "request_lists.h"
#include "protocol/modbus_rtu.h"

namespace {

// Bit values travel as one byte per bit and registers as two bytes, low byte first, between the
// host and either store; comInfo->multiStation picks the store on each call. Replies enter through
// SaveToLocalDataErea, which takes area, address and payload position from the head of sendQueue.
// The host reads through ReadMirror and writes through WriteHostValues, which either changes the
// mirror directly or cuts the values into records for writeList. ReadMirror and WriteDataToLocal
// check the range and hold localMutex around the unchecked primitives, while QueueWrites takes
// listMutex before any localMutex.
const int kNewRecordBytes = 4;

// Callers pass the result on without a null check, so an area whose kind is BitArea needs a case
// here, and any other area needs one in WordArrayOf.
unsigned char *BitArrayOf(AreaId id)
{
    Korlund_LN_Series &d = PLC_driver;
    switch (id) {
    case AREA_X: return d.localX;
    case AREA_Y: return d.localY;
    case AREA_M: return d.localM;
    case AREA_SM: return d.localSM;
    case AREA_S: return d.localS;
    case AREA_T: return d.localT;
    case AREA_C: return d.localC;
    default: return 0;
    }
}

unsigned short *WordArrayOf(AreaId id)
{
    Korlund_LN_Series &d = PLC_driver;
    switch (id) {
    case AREA_AI: return d.localAI;
    case AREA_AQ: return d.localAQ;
    case AREA_V: return d.localV;
    case AREA_TCV: return d.localTCV;
    case AREA_CCV: return d.localCCV;
    case AREA_SV: return d.localSV;
    default: return 0;
    }
}

// True when units [address, address + count) all lie inside the area.
bool FitsCapacity(const AreaInfo &area, int address, int count)
{
    // The sum is made in 64 bits so that a huge address cannot wrap round to a small one. With a
    // capacity of 256, address 250 takes 6 units but not 7.
    return address >= 0 && static_cast<qint64>(address) + count <= area.capacity;
}

// The cache keeps eight bits per record, filed under the first bit's address: bit 13 belongs to
// group 8.
int GroupStart(int bit) { return bit & ~7; }

// Station fills the upper 32 bits, the area the next 8 and the address the low 24, so station 2,
// area 3, address 16 gives 0x0000000203000010. Addresses that differ only above bit 23 would share
// a key.
quint64 ExtendKey(int station, AreaId area, int address)
{
    return (static_cast<quint64>(static_cast<quint32>(station)) << 32)
         | (static_cast<quint64>(area) << 24)
         | static_cast<quint32>(address & 0xFFFFFF);
}

unsigned char ByteAt(const QByteArray &bytes, int index)
{
    return static_cast<unsigned char>(bytes.at(index));
}

// ---------------------------------------------------------------- stores, per station

void SaveBitsToCache(const QByteArray &reply, const Protocol &head, const AreaInfo &area)
{
    // Payload byte c holds the eight bits from first + 8 * c, so a two-byte payload for address 16
    // fills groups 16 and 24.
    const int first = GroupStart(head.var.address);
    for (int c = 0; c < head.payloadLength; ++c) {
        const int group = first + 8 * c;
        const int at = head.payloadOffset + c;
        // A byte missing from a short reply, or a group that starts outside the area, is skipped
        // before the lookup, so it creates no record.
        if (at >= reply.size() || !FitsCapacity(area, group, 1))
            continue;
        const int i = FindOrCreateExtend(head.var.station, area, group);
        PLC_driver.extendList[i].value = QByteArray(1, reply.at(at));
    }
}

void SaveWordsToCache(const QByteArray &reply, const Protocol &head, const AreaInfo &area)
{
    for (int k = 0; k < head.payloadLength / 2; ++k) {
        const int reg = head.var.address + k;
        const int at = head.payloadOffset + 2 * k;
        if (at + 1 >= reply.size() || !FitsCapacity(area, reg, 1))
            continue;
        // The wire sends the high byte first and the cache keeps the low byte first: 0x12 0x34 is
        // stored as 0x34 0x12.
        const char value[2] = { reply.at(at + 1), reply.at(at) };
        const int i = FindOrCreateExtend(head.var.station, area, reg);
        PLC_driver.extendList[i].value = QByteArray(value, 2);
    }
}

// ---------------------------------------------------------------- host access, per station

// Both readers write through data(): the caller has sized `out`, and a
// QByteArray index would bring in a Qt 5.14 helper that older hosts lack.
void ReadBitsFromCache(QByteArray &out, int station, const AreaInfo &area, int address, int count)
{
    char *bytes = out.data();
    // No group starts at -1, so the first bit always causes a lookup. After that there is one
    // lookup per group: five bits from 13 read group 8 for bits 13 to 15 and group 16 for bits 16
    // and 17.
    int group = -1;
    unsigned char bits = 0;
    bool present = false;
    for (int i = 0; i < count; ++i) {
        const int b = address + i;
        if (GroupStart(b) != group) {
            group = GroupStart(b);
            // Even a read can append a record here, which is why readers need localMutex as much
            // as writers do. The bits are copied out, so the reference is not kept across a later
            // append.
            const QByteArray &value = PLC_driver.extendList.at(FindOrCreateExtend(station, area, group)).value;
            present = !value.isEmpty();
            bits = present ? ByteAt(value, 0) : 0;
        }
        bytes[i] = static_cast<char>(present ? (bits >> (b % 8)) & 1 : 0);
    }
}

void ReadWordsFromCache(QByteArray &out, int station, const AreaInfo &area, int address, int count)
{
    char *bytes = out.data();
    for (int k = 0; k < count; ++k) {
        const QByteArray &value = PLC_driver.extendList.at(FindOrCreateExtend(station, area, address + k)).value;
        // A record with fewer than two bytes reads as 0 instead of being indexed past its end.
        const bool present = value.size() >= 2;
        bytes[2 * k] = present ? value.at(0) : 0;
        bytes[2 * k + 1] = present ? value.at(1) : 0;
    }
}

void WriteBitsToCache(const RW_VAR &var, const AreaInfo &area)
{
    for (int i = 0; i < var.length; ++i) {
        const int b = var.address + i;
        const int index = FindOrCreateExtend(var.station, area, GroupStart(b));
        QByteArray &value = PLC_driver.extendList[index].value;
        // The lookup above has already created a missing record, even when the host supplied no
        // value for this bit; the stored bits then stay as they are.
        if (value.isEmpty() || i >= var.data.size())
            continue;
        unsigned char x = ByteAt(value, 0);
        const unsigned char mask = static_cast<unsigned char>(1u << (b % 8));
        // Only the value 1 sets the bit, and anything else clears it. Bit 10 lies in group 8 with
        // mask 0x04, and its seven neighbours are kept.
        x = ByteAt(var.data, i) == 1 ? (x | mask) : (x & ~mask);
        value = QByteArray(1, static_cast<char>(x));
    }
}

void WriteWordsToCache(const RW_VAR &var, const AreaInfo &area)
{
    // Stops at the first register without both bytes: five bytes for three registers store two.
    // The host's order is already the cache's, so no swap is needed.
    for (int k = 0; k < var.length && var.data.size() > 2 * k + 1; ++k) {
        const int index = FindOrCreateExtend(var.station, area, var.address + k);
        PLC_driver.extendList[index].value = var.data.mid(2 * k, 2);
    }
}

void GrowTo(QByteArray &out, int size)
{
    // Never shrinks, so a longer host buffer keeps its tail. Bytes gained by resize are not
    // initialised, and the caller must fill them.
    if (out.size() < size)
        out.resize(size);
}

} // namespace

// ---------------------------------------------------------------- primitives

void SetBitToUC(int start, unsigned char *array, QByteArray *values, int count)
{
    // The array is not bounds-checked here, so the caller must have checked start and count. Bits
    // beyond the end of values keep their old state.
    for (int i = 0; i < count && i < values->size(); ++i) {
        const int b = start + i;
        const unsigned char mask = static_cast<unsigned char>(1u << (b % 8));
        if (ByteAt(*values, i) == 1)
            array[b / 8] |= mask;
        else
            array[b / 8] &= static_cast<unsigned char>(~mask);
    }
}

void SetWordToUS(int start, unsigned short *array, QByteArray *values, int count)
{
    // Low byte first: 0x34 0x12 becomes 0x1234. An odd last byte is ignored.
    for (int k = 0; k < count && values->size() > 2 * k + 1; ++k)
        array[start + k] = static_cast<unsigned short>(ByteAt(*values, 2 * k) | (ByteAt(*values, 2 * k + 1) << 8));
}

void GetBitFromUC(QByteArray &output, unsigned char *array, int start, int count)
{
    if (count <= 0)
        return;
    // Output is filled from index 0 whatever start is, one byte of 0 or 1 per bit.
    GrowTo(output, count);
    char *out = output.data();
    for (int i = 0; i < count; ++i) {
        const int b = start + i;
        out[i] = static_cast<char>((array[b / 8] >> (b % 8)) & 1);
    }
}

void GetWordFromUS(QByteArray &output, unsigned short *array, int start, int count)
{
    if (count <= 0)
        return;
    GrowTo(output, 2 * count);
    char *out = output.data();
    for (int k = 0; k < count; ++k) {
        out[2 * k] = static_cast<char>(array[start + k] & 0xFF);
        out[2 * k + 1] = static_cast<char>(array[start + k] >> 8);
    }
}

void SaveBitToUC(QByteArray *reply, unsigned char *array, int capacityBytes)
{
    // The queue must not be empty, since first() needs an element; the request has to stay at the
    // head until its reply is stored.
    const Protocol &head = PLC_driver.sendQueue.first();
    // Whole bytes are copied, so bit 0 of the payload lands on the address rounded down to a
    // multiple of 8: address 16 begins at array[2].
    const int first = head.var.address / 8;
    for (int c = 0; c < head.payloadLength; ++c) {
        const int at = head.payloadOffset + c;
        const int index = first + c;
        if (at < reply->size() && index >= 0 && index < capacityBytes)
            array[index] = ByteAt(*reply, at);
    }
}

void SaveWordToUS(QByteArray *reply, unsigned short *array, int capacityRegisters)
{
    const Protocol &head = PLC_driver.sendQueue.first();
    for (int k = 0; k < head.payloadLength / 2; ++k) {
        const int at = head.payloadOffset + 2 * k;
        const int index = head.var.address + k;
        // Both bytes must have arrived before a register is changed. The high byte comes first
        // here, the opposite of SetWordToUS.
        if (at + 1 < reply->size() && index >= 0 && index < capacityRegisters)
            array[index] = static_cast<unsigned short>((ByteAt(*reply, at) << 8) | ByteAt(*reply, at + 1));
    }
}

// ---------------------------------------------------------------- per-station cache

int FindOrCreateExtend(int station, const AreaInfo &area, int address)
{
    // The index holds positions in extendList, so the list may only grow at its end; removing or
    // reordering records would make the index point at the wrong ones. For a bit area the address
    // must be a group start, or the same bits would get a second record.
    Korlund_LN_Series &d = PLC_driver;
    const quint64 key = ExtendKey(station, area.id, address);
    QHash<quint64, int>::const_iterator found = d.extendIndex.constFind(key);
    if (found != d.extendIndex.constEnd())
        return found.value();
    EXTENDVAR record;
    record.station = station;
    record.areaName = QString::fromLatin1(area.name);
    record.address = address;
    // Zero bytes rather than an empty value: the record counts as present, reads as 0 for bits and
    // registers alike, and accepts bit writes, which skip empty values.
    record.value = QByteArray(kNewRecordBytes, 0);
    d.extendList.append(record);
    try {
        d.extendIndex.insert(key, d.extendList.size() - 1);
    } catch (...) {
        d.extendList.removeLast();  // no record the index cannot find
        throw;
    }
    return d.extendList.size() - 1;
}

// ---------------------------------------------------------------- replies

void SaveToLocalDataErea(QByteArray *reply)
{
    // Takes no lock itself, unlike ReadMirror and WriteDataToLocal.
    const Protocol &head = PLC_driver.sendQueue.first();
    const AreaInfo *area = FindArea(head.var.areaName);
    if (!area || head.payloadLength <= 0)
        return;
    const bool multi = PLC_driver.comInfo->multiStation != 0;
    if (area->kind == BitArea) {
        // A bit area's capacity counts bits, hence the division by 8 for the array's size in
        // bytes.
        if (multi)
            SaveBitsToCache(*reply, head, *area);
        else
            SaveBitToUC(reply, BitArrayOf(area->id), area->capacity / 8);
    } else {
        if (multi)
            SaveWordsToCache(*reply, head, *area);
        else
            SaveWordToUS(reply, WordArrayOf(area->id), area->capacity);
    }
}

// ---------------------------------------------------------------- host reads and writes

int ReadMirror(const QString &area, int address, int station, QByteArray &values, int count)
{
    const AreaInfo *info = FindArea(area);
    if (!info || count <= 0)
        return 1;
    if (!FitsCapacity(*info, address, count))
        return 0;
    const bool multi = PLC_driver.comInfo->multiStation != 0;
    // No reply can fill a station no frame can name, and its records would
    // let the cache grow without bound.
    if (multi && !lnmodbus::IsStationByte(station))
        return 0;
    LockGuard lock(PLC_driver.localMutex);
    QByteArray copy = values;
    if (info->kind == BitArea) {
        if (multi) {
            GrowTo(copy, count);
            ReadBitsFromCache(copy, station, *info, address, count);
        } else {
            GetBitFromUC(copy, BitArrayOf(info->id), address, count);
        }
    } else {
        if (multi) {
            GrowTo(copy, 2 * count);
            ReadWordsFromCache(copy, station, *info, address, count);
        } else {
            GetWordFromUS(copy, WordArrayOf(info->id), address, count);
        }
    }
    values = copy;
    return 1;
}

void WriteDataToLocal(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    // A range that does not fit is dropped whole and silently; nothing is clipped to the area's
    // end.
    if (!area || var->length <= 0 || !FitsCapacity(*area, var->address, var->length))
        return;
    const bool multi = PLC_driver.comInfo->multiStation != 0;
    LockGuard lock(PLC_driver.localMutex);
    if (area->kind == BitArea) {
        if (multi)
            WriteBitsToCache(*var, *area);
        else
            SetBitToUC(var->address, BitArrayOf(area->id), &var->data, var->length);
    } else {
        if (multi)
            WriteWordsToCache(*var, *area);
        else
            SetWordToUS(var->address, WordArrayOf(area->id), &var->data, var->length);
    }
}

namespace {

RW_VAR WriteRecordTemplate(const QString &area, int station, int requestId)
{
    const ComInfo *info = PLC_driver.comInfo;
    RW_VAR r = RW_VAR();
    r.requestType = 0;
    r.requestId = requestId;
    r.rwMode = 1;
    r.hostRef1 = info->hostRef1;
    r.hostRef2 = info->hostRef2;
    r.areaName = area;
    // With a single controller the host's station is ignored in favour of the configured one.
    r.station = info->multiStation == 0 ? info->defaultStation : station;
    return r;
}

// Counts the SetRegisterData calls that queued; never negative, so never a
// cyclic read's -1. Taken under listMutex only.
int NextWriteRequestId()
{
    // The mask drops the sign bit once the counter overflows: after 2147483647 the next identity
    // is 0.
    return PLC_driver.writeRequestCount.fetchAndAddRelaxed(1) & 0x7FFFFFFF;
}

void CutBitWrites(RW_VAR record, int address, const QByteArray &values, int count, QList<RW_VAR> &out)
{
    for (int i = 0; i < count; ++i) {
        record.address = address + i;
        record.length = 1;
        // Each bit becomes its own record, so five bits need five places in writeList. A missing
        // value is sent as 0, whereas a write to the mirror alone leaves that bit unchanged.
        record.data = QByteArray(1, i < values.size() ? values.at(i) : '\0');
        out.append(record);
    }
}

// One 0x10 request carries at most 123 registers.
void CutWordWrites(RW_VAR record, int address, const QByteArray &values, int count, QList<RW_VAR> &out)
{
    // BlockLength is at least 1, so the loop always advances. A block length of 50 cuts 120
    // registers into 50, 50 and 20; one of 200 is held to 123.
    const int piece = qMin(BlockLength(PLC_driver.comInfo), lnmodbus::kMaxWriteRegisters);
    for (int start = 0; start < count; start += piece) {
        const int registers = qMin(piece, count - start);
        QByteArray data = values.mid(2 * start, 2 * registers);
        // mid returns fewer bytes when the host gave too few; zeros fill the rest so that data
        // always matches length.
        if (data.size() < 2 * registers)
            data.append(QByteArray(2 * registers - data.size(), 0));
        record.address = address + start;
        record.length = registers;
        record.data = data;
        out.append(record);
    }
}

// While the link is down the host sees its values at once. The records are
// queued by now, and the call's result must say so: a mirror that runs out of
// memory here catches up with the next read of these units.
void ShowQueuedValues(QList<RW_VAR> &records)
{
    // One try covers the whole loop, so the first failure also leaves the remaining records out of
    // the mirror.
    try {
        for (int i = 0; i < records.size(); ++i)
            WriteDataToLocal(&records[i]);
    } catch (...) {
    }
}

// The records of one call go into writeList together or not at all, so that
// the call's callback speaks for all of them; only a call that is queued
// takes an identity. listMutex, then localMutex: the order the cycle uses.
int QueueWrites(QList<RW_VAR> &records)
{
    Korlund_LN_Series &d = PLC_driver;
    LockGuard lock(d.listMutex);
    // Checked under the same lock as the append, so the room cannot shrink in between, and the
    // result of AppendAllIfRoom needs no second look.
    if (records.size() > ListRoom(d.writeList))
        return 0;
    const int id = NextWriteRequestId();
    try {
        for (int i = 0; i < records.size(); ++i)
            records[i].requestId = id;
        AppendAllIfRoom(d.writeList, records);
    } catch (...) {
        // Stepping back is sound because listMutex is still held, so no other call has taken an
        // identity since.
        d.writeRequestCount.fetchAndAddRelaxed(-1);  // nothing queued: the id is not used up
        throw;
    }
    if (LinkIsDown())
        ShowQueuedValues(records);
    // At least 1 after a successful append, because WriteHostValues passes on no empty list; 0
    // therefore means refused.
    return d.writeList.size();
}

} // namespace

int WriteHostValues(const QString &area, int address, int station, const QByteArray &values, int count)
{
    const ComInfo *info = PLC_driver.comInfo;
    const AreaInfo *target = FindArea(area);
    if (target && count > 0 && !FitsCapacity(*target, address, count))
        return 0;
    // The station goes into the records' frames, and in multi-station mode is
    // also the cache's key.
    const bool multi = info->multiStation != 0;
    if ((multi || info->writeMode == 2) && !lnmodbus::IsStationByte(multi ? station : info->defaultStation))
        return 0;
    if (info->writeMode != 2) {
        RW_VAR record = WriteRecordTemplate(area, station, 0);
        record.address = address;
        record.length = count;
        record.data = values;
        WriteDataToLocal(&record);
        return 1;
    }
    if (!target || count <= 0)
        return 0;
    QList<RW_VAR> records;
    const RW_VAR pattern = WriteRecordTemplate(area, station, 0);
    if (target->kind == BitArea)
        CutBitWrites(pattern, address, values, count, records);
    else
        CutWordWrites(pattern, address, values, count, records);
    return QueueWrites(records);
}
