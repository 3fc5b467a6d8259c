// The Modbus RTU vocabulary that the driver, the tools, the tests and the
// benchmarks share: function codes and what each one is, the exception bit
// and codes, the station range, the quantity limits one frame can carry, and
// the length of a request's reply. Header only and C++11, so the driver and
// every tool use it without a link dependency; nothing here allocates.
//
// The driver keeps its own names where the host's interface fixes them; every
// other figure about the protocol comes from here.
#ifndef LN_PROTOCOL_MODBUS_RTU_H
#define LN_PROTOCOL_MODBUS_RTU_H

namespace lnmodbus {

// --- Function codes ---
const int kReadCoils = 0x01;
const int kReadDiscreteInputs = 0x02;
const int kReadHoldingRegisters = 0x03;
const int kReadInputRegisters = 0x04;
const int kWriteSingleCoil = 0x05;
const int kWriteSingleRegister = 0x06;
const int kWriteMultipleCoils = 0x0F;
const int kWriteMultipleRegisters = 0x10;

// A reply with this bit set in its function byte is an exception: station,
// function | 0x80, exception code, CRC.
const int kExceptionBit = 0x80;
const int kFunctionMask = 0x7F;

// --- Exception codes ---
const int kIllegalFunction = 0x01;
const int kIllegalDataAddress = 0x02;
const int kIllegalDataValue = 0x03;
const int kServerDeviceFailure = 0x04;
const int kAcknowledge = 0x05;
const int kServerDeviceBusy = 0x06;
const int kGatewayPathUnavailable = 0x0A;
const int kGatewayTargetFailed = 0x0B;

// --- Stations ---
// Station 0 is the broadcast address: every station carries out a write sent
// to it and none answers. 248..255 are reserved.
const int kBroadcastStation = 0;
const int kFirstStation = 1;
const int kLastStation = 247;
// A frame names its station in one byte: anything else would go out as the
// station of its low 8 bits, a broadcast for 256.
const int kLastStationByte = 255;

inline bool IsStation(int station) { return station >= kFirstStation && station <= kLastStation; }
// The broadcast, a station or a reserved number: what a request can name.
inline bool IsStationByte(int station)
{
    return station >= kBroadcastStation && station <= kLastStationByte;
}

// --- Quantities one frame can carry ---
// A reply's byte count is one byte and an RTU frame at most 256 bytes, which
// sets these four.
const int kMaxReadBits = 2000;       // 0x01, 0x02: 250 data bytes
const int kMaxReadRegisters = 125;   // 0x03, 0x04: 250 data bytes
const int kMaxWriteBits = 1968;      // 0x0F: 246 data bytes
const int kMaxWriteRegisters = 123;  // 0x10: 246 data bytes
const int kMaxAddress = 0xFFFF;

// Single-coil values on the wire.
const int kCoilOn = 0xFF00;
const int kCoilOff = 0x0000;

// --- A request's PDU (function and data), which RTU and MBAP both carry ---
const int kFixedRequestPduBytes = 5;       // function, two 16-bit fields
const int kMultipleWritePduHeadBytes = 6;  // function, address, quantity, byte count; the data follows

// --- RTU frame sizes, CRC included ---
// RTU puts the station before the PDU and the CRC after it.
const int kStationBytes = 1;
const int kCrcBytes = 2;
const int kMaxRtuFrameBytes = 256;
const int kExceptionFrameBytes = 5;   // station, function | 0x80, code, CRC
const int kFixedRequestBytes = kStationBytes + kFixedRequestPduBytes + kCrcBytes;
const int kWriteReplyBytes = 8;       // the echo of a write's address and value or quantity
const int kReadReplyOverhead = 5;     // station, function, byte count, CRC
const int kMultipleWriteOverhead = kStationBytes + kMultipleWritePduHeadBytes + kCrcBytes;

// --- What each function is ---
struct FunctionTraits
{
    int code;
    bool read;       // the reply carries data
    bool bits;       // coils or discrete inputs, else registers
    bool single;     // one value in the request's second field
    int maxQuantity; // 1 for the single writes
};

// Every function these tools and this driver know, in code order.
const FunctionTraits kFunctions[] = {
    { kReadCoils, true, true, false, kMaxReadBits },
    { kReadDiscreteInputs, true, true, false, kMaxReadBits },
    { kReadHoldingRegisters, true, false, false, kMaxReadRegisters },
    { kReadInputRegisters, true, false, false, kMaxReadRegisters },
    { kWriteSingleCoil, false, true, true, 1 },
    { kWriteSingleRegister, false, false, true, 1 },
    { kWriteMultipleCoils, false, true, false, kMaxWriteBits },
    { kWriteMultipleRegisters, false, false, false, kMaxWriteRegisters },
};
const int kFunctionCount = static_cast<int>(sizeof kFunctions / sizeof kFunctions[0]);

// The traits of a function code, or null for one outside the table (an
// exception reply's function included).
inline const FunctionTraits *Traits(int function)
{
    for (int i = 0; i < kFunctionCount; ++i)
        if (kFunctions[i].code == function)
            return &kFunctions[i];
    return 0;
}

inline bool IsKnownFunction(int function) { return Traits(function) != 0; }
inline bool IsReadFunction(int function)
{
    const FunctionTraits *t = Traits(function);
    return t != 0 && t->read;
}
inline bool IsWriteFunction(int function)
{
    const FunctionTraits *t = Traits(function);
    return t != 0 && !t->read;
}
inline bool IsException(int functionByte) { return (functionByte & kExceptionBit) != 0; }

// Data bytes that carry `quantity` values of the function's kind.
inline int DataBytes(int function, int quantity)
{
    const FunctionTraits *t = Traits(function);
    if (t == 0 || quantity < 0)
        return -1;
    return t->bits ? (quantity + 7) / 8 : 2 * quantity;
}

inline int Byte(const unsigned char *frame, int i) { return frame[i]; }
inline int Word(const unsigned char *frame, int i) { return (frame[i] << 8) | frame[i + 1]; }

// The length of a request PDU that begins with these `size` bytes: 0 while
// more bytes are needed to tell, -1 when the bytes cannot begin a request of
// a known function.
inline int RequestPduLength(const unsigned char *pdu, int size)
{
    if (size < 1)
        return 0;
    const FunctionTraits *t = Traits(Byte(pdu, 0));
    if (t == 0)
        return -1;
    if (t->read || t->single)
        return kFixedRequestPduBytes;
    if (size < kMultipleWritePduHeadBytes)
        return 0;
    return kMultipleWritePduHeadBytes + Byte(pdu, kMultipleWritePduHeadBytes - 1);
}

// The same for a whole RTU request, CRC included.
inline int RequestLength(const unsigned char *frame, int size)
{
    if (size < kStationBytes)
        return 0;
    const int pdu = RequestPduLength(frame + kStationBytes, size - kStationBytes);
    return pdu <= 0 ? pdu : kStationBytes + pdu + kCrcBytes;
}

// The length, CRC included, of the good reply to a whole request, as the
// request alone decides it; -1 for a request of an unknown function or a
// broadcast (which nobody answers).
inline int ReplyLengthForRequest(const unsigned char *request, int size)
{
    if (size < 6 || Byte(request, 0) == kBroadcastStation)
        return -1;
    const FunctionTraits *t = Traits(Byte(request, 1));
    if (t == 0)
        return -1;
    if (!t->read)
        return kWriteReplyBytes;
    return kReadReplyOverhead + DataBytes(t->code, Word(request, 4));
}

// The whole length, CRC included, of a reply that begins with these `size`
// bytes: 0 while more bytes are needed to tell, -1 when the function byte is
// neither a known function nor an exception.
inline int ReplyLengthFromHeader(const unsigned char *frame, int size)
{
    if (size < 2)
        return 0;
    const int function = Byte(frame, 1);
    if (IsException(function))
        return kExceptionFrameBytes;
    const FunctionTraits *t = Traits(function);
    if (t == 0)
        return -1;
    if (!t->read)
        return kWriteReplyBytes;
    return size < 3 ? 0 : kReadReplyOverhead + Byte(frame, 2);
}

} // namespace lnmodbus

#endif
