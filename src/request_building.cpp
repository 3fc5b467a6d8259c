// Turns one list entry into one Modbus RTU request, queued with what its reply
// check needs. A request the protocol cannot carry gets no frame at all.
#include "request_building.h"

#include "area_map/area_map.h"
#include "crc16.h"
#include "driver_object.h"
#include "protocol/modbus_rtu.h"

namespace {

// A read reply's data follow station, function and byte count.
const int kPayloadOffset = 3;

// Frames are filled in place: the size is known before the first byte.
class FrameWriter
{
public:
    FrameWriter(const RW_VAR &var, int function, int wireAddress, int size)
        : frame_(size, '\0'), out_(frame_.data())
    {
        Byte(var.station);
        Byte(function);
        Word(wireAddress);
    }
    void Byte(int value) { *out_++ = static_cast<char>(value & 0xFF); }
    void Word(int value)
    {
        Byte(value >> 8);
        Byte(value);
    }
    // Appends the CRC of everything before it and hands the frame over.
    QByteArray Finish()
    {
        const quint16 crc = ModbusCrc16(frame_.constData(), static_cast<int>(out_ - frame_.constData()));
        Byte(crc);
        Byte(crc >> 8);
        return frame_;
    }

private:
    QByteArray frame_;
    char *out_;
};

// The station must fit its byte, and the wire address of the first and of
// the last unit must both fit 16 bits: cut to fit, a frame would reach another
// station, 256 every station as a broadcast, or other units.
bool FrameFits(const RW_VAR &var, const AreaInfo &area, int units)
{
    const qint64 first = static_cast<qint64>(area.wireBase) + var.address;
    return lnmodbus::IsStationByte(var.station) && var.address >= 0 && first + units - 1 <= lnmodbus::kMaxAddress;
}

// A broadcast is answered by nothing, so nothing is awaited or stored.
// The Protocol is built in place at the end of the queue, saving a copy per request.
void Queue(const RW_VAR &var, const QByteArray &frame, int replyLength, int payloadOffset, int payloadLength)
{
    QList<Protocol> &queue = PLC_driver.sendQueue;
    queue.append(Protocol());
    Protocol &p = queue.last();
    p.frame = frame;
    p.frameLength = frame.size();
    const bool broadcast = var.station == lnmodbus::kBroadcastStation;
    p.replyLength = broadcast ? 0 : replyLength;
    p.payloadOffset = broadcast ? 0 : payloadOffset;
    p.payloadLength = broadcast ? 0 : payloadLength;
    p.var = var;
    p.extra1 = 0;
    p.extra2 = 0;
    p.extra3 = 0;
    PLC_driver.comInfo->framesExpected = 1;
    PLC_driver.comInfo->framesDone = 0;
}

unsigned char DataByte(const QByteArray &data, int index)
{
    return index < data.size() ? static_cast<unsigned char>(data.at(index)) : 0;
}

} // namespace

// ---------------------------------------------------------------- reads

void ReadRegister(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    if (IsBitArea(area))
        ReadBool(var);
    else if (IsWordArea(area))
        ReadAnalog(var);
}

void ReadBool(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    const int bytes = var->length;
    const int maxBytes = lnmodbus::kMaxReadBits / 8;
    if (!area || bytes < 1 || bytes > maxBytes || !FrameFits(*var, *area, 8 * bytes))
        return;
    FrameWriter frame(*var, lnmodbus::kReadCoils, area->wireBase + var->address, lnmodbus::kFixedRequestBytes);
    frame.Word(8 * bytes);
    Queue(*var, frame.Finish(), lnmodbus::kReadReplyOverhead + bytes, kPayloadOffset, bytes);
}

void ReadAnalog(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    const int registers = var->length;
    if (!area || registers < 1 || registers > lnmodbus::kMaxReadRegisters || !FrameFits(*var, *area, registers))
        return;
    FrameWriter frame(*var, lnmodbus::kReadHoldingRegisters, area->wireBase + var->address,
                      lnmodbus::kFixedRequestBytes);
    frame.Word(registers);
    Queue(*var, frame.Finish(), lnmodbus::kReadReplyOverhead + 2 * registers, kPayloadOffset, 2 * registers);
}

// ---------------------------------------------------------------- writes

void WriteRegister(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    if (area && area->writable) {
        if (area->kind == BitArea)
            WriteBool(var);
        else
            WriteAnalog(var);
    }
}

void WriteBool(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    if (!area || !FrameFits(*var, *area, 1))
        return;
    FrameWriter frame(*var, lnmodbus::kWriteSingleCoil, area->wireBase + var->address, lnmodbus::kFixedRequestBytes);
    const bool on = DataByte(var->data, 0) == 1;
    frame.Word(on ? lnmodbus::kCoilOn : lnmodbus::kCoilOff);
    Queue(*var, frame.Finish(), lnmodbus::kWriteReplyBytes, 0, 0);
}

// Registers whose bytes are missing from `data` go out as zero.
void WriteAnalog(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    const int registers = var->length;
    if (!area || registers < 1 || registers > lnmodbus::kMaxWriteRegisters || !FrameFits(*var, *area, registers))
        return;
    const int wireAddress = area->wireBase + var->address;
    if (registers == 1) {
        FrameWriter frame(*var, lnmodbus::kWriteSingleRegister, wireAddress, lnmodbus::kFixedRequestBytes);
        frame.Byte(DataByte(var->data, 1));
        frame.Byte(DataByte(var->data, 0));
        Queue(*var, frame.Finish(), lnmodbus::kWriteReplyBytes, 0, 0);
        return;
    }
    FrameWriter frame(*var, lnmodbus::kWriteMultipleRegisters, wireAddress,
                      lnmodbus::kMultipleWriteOverhead + 2 * registers);
    frame.Word(registers);
    frame.Byte(2 * registers);
    for (int i = 0; i < registers; ++i) {
        frame.Byte(DataByte(var->data, 2 * i + 1));
        frame.Byte(DataByte(var->data, 2 * i));
    }
    Queue(*var, frame.Finish(), lnmodbus::kWriteReplyBytes, 0, 0);
}
