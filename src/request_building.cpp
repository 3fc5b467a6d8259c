// Turns one list entry into one Modbus RTU request, queued with what its reply
// check needs. A request the protocol cannot carry gets no frame at all.
#include "driver.h"

namespace {

const char kReadCoils = 0x01;
const char kReadHoldingRegisters = 0x03;
const char kWriteSingleCoil = 0x05;
const char kWriteSingleRegister = 0x06;
const char kWriteMultipleRegisters = 0x10;

const int kReadFrameLength = 8;
const int kWriteReplyLength = 8;       // echo, or station, function, address, quantity, CRC
const int kReplyOverhead = 5;          // station, function, byte count, two CRC bytes
const int kPayloadOffset = 3;

void AppendWord(QByteArray &frame, int value)
{
    frame.append(static_cast<char>((value >> 8) & 0xFF));
    frame.append(static_cast<char>(value & 0xFF));
}

void AppendCrc(QByteArray &frame)
{
    const quint16 crc = ModbusCrc16(frame.constData(), frame.size());
    frame.append(static_cast<char>(crc & 0xFF));
    frame.append(static_cast<char>(crc >> 8));
}

QByteArray StartFrame(const RW_VAR &var, char function, int wireAddress, int capacity)
{
    QByteArray frame;
    frame.reserve(capacity);
    frame.append(static_cast<char>(var.station & 0xFF));
    frame.append(function);
    AppendWord(frame, wireAddress);
    return frame;
}

// The wire address of the first and of the last unit must both fit 16 bits.
bool WireRangeFits(const AreaInfo &area, int address, int units)
{
    const qint64 first = static_cast<qint64>(area.wireBase) + address;
    return address >= 0 && first + units - 1 <= kMaxWireAddress;
}

// A broadcast (station 0) is answered by nothing, so nothing is awaited or stored.
void Queue(const RW_VAR &var, const QByteArray &frame, int replyLength, int payloadOffset, int payloadLength)
{
    Protocol p;
    p.frame = frame;
    p.frameLength = frame.size();
    const bool broadcast = var.station == 0;
    p.replyLength = broadcast ? 0 : replyLength;
    p.payloadOffset = broadcast ? 0 : payloadOffset;
    p.payloadLength = broadcast ? 0 : payloadLength;
    p.var = var;
    p.extra1 = 0;
    p.extra2 = 0;
    p.extra3 = 0;
    PLC_driver.sendQueue.append(p);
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
    if (!area || bytes < 1 || bytes > kMaxReadCoilBytes || !WireRangeFits(*area, var->address, 8 * bytes))
        return;
    QByteArray frame = StartFrame(*var, kReadCoils, area->wireBase + var->address, kReadFrameLength);
    AppendWord(frame, 8 * bytes);
    AppendCrc(frame);
    Queue(*var, frame, bytes + kReplyOverhead, kPayloadOffset, bytes);
}

void ReadAnalog(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    const int registers = var->length;
    if (!area || registers < 1 || registers > kMaxReadRegisters || !WireRangeFits(*area, var->address, registers))
        return;
    QByteArray frame = StartFrame(*var, kReadHoldingRegisters, area->wireBase + var->address, kReadFrameLength);
    AppendWord(frame, registers);
    AppendCrc(frame);
    Queue(*var, frame, 2 * registers + kReplyOverhead, kPayloadOffset, 2 * registers);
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
    if (!LinkIsDown())
        WriteDataToLocal(var);
}

void WriteBool(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    if (!area || !WireRangeFits(*area, var->address, 1))
        return;
    QByteArray frame = StartFrame(*var, kWriteSingleCoil, area->wireBase + var->address, 8);
    const bool on = DataByte(var->data, 0) == 1;
    AppendWord(frame, on ? 0xFF00 : 0x0000);
    AppendCrc(frame);
    Queue(*var, frame, kWriteReplyLength, 0, 0);
}

// Registers whose bytes are missing from `data` go out as zero.
void WriteAnalog(RW_VAR *var)
{
    const AreaInfo *area = FindArea(var->areaName);
    const int registers = var->length;
    if (!area || registers < 1 || registers > kMaxWriteRegisters || !WireRangeFits(*area, var->address, registers))
        return;
    const int wireAddress = area->wireBase + var->address;
    QByteArray frame;
    if (registers == 1) {
        frame = StartFrame(*var, kWriteSingleRegister, wireAddress, 8);
        frame.append(static_cast<char>(DataByte(var->data, 1)));
        frame.append(static_cast<char>(DataByte(var->data, 0)));
    } else {
        frame = StartFrame(*var, kWriteMultipleRegisters, wireAddress, 2 * registers + 9);
        AppendWord(frame, registers);
        frame.append(static_cast<char>(2 * registers));
        for (int i = 0; i < registers; ++i) {
            frame.append(static_cast<char>(DataByte(var->data, 2 * i + 1)));
            frame.append(static_cast<char>(DataByte(var->data, 2 * i)));
        }
    }
    AppendCrc(frame);
    Queue(*var, frame, kWriteReplyLength, 0, 0);
}
