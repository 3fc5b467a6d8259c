/*
 * Takes Modbus TCP requests apart and builds their replies, between a client's byte stream and the
 * controller's areas. PeekFrame() finds where a frame ends and whether its lengths agree; Decode()
 * then splits a whole frame into a ClientRequest, and Map() turns that into an area, offset and
 * count, or an exception code. The Append functions add one reply each to the end of a buffer,
 * echoing the request's transaction and unit. Nothing is kept between calls, and the decoders rely
 * on PeekFrame() having checked the frame first.
 */
#include "gateway_pdu.h"

#include "Korlund_LN_Series.h"
#include "modbus_rtu.h"

#include <algorithm>
#include <cstdio>

namespace lngateway {

namespace {

int Word(const uint8_t *b)
{
    return (b[0] << 8) | b[1];
}

void PutWord(int value, std::vector<uint8_t> *out)
{
    out->push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out->push_back(static_cast<uint8_t>(value & 0xFF));
}

// The MBAP header of a reply whose PDU has `pduBytes` bytes.
void PutHeader(const ClientRequest &request, int pduBytes, std::vector<uint8_t> *out)
{
    PutWord(request.transaction, out);
    PutWord(0, out);
    // The MBAP length counts the unit identifier as well as the PDU, so a two-byte exception PDU
    // is announced as 3.
    PutWord(pduBytes + 1, out);
    out->push_back(static_cast<uint8_t>(request.unit));
}

} // namespace

bool ControllerHas(int function)
{
    using namespace lnmodbus;
    return function == kReadCoils || function == kReadHoldingRegisters || function == kWriteSingleCoil
        || function == kWriteSingleRegister || function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
}

bool Served(int function)
{
    return ControllerHas(function) || function == lnmodbus::kReadDiscreteInputs
        || function == lnmodbus::kReadInputRegisters;
}

Frame PeekFrame(const uint8_t *bytes, size_t size, size_t *length, std::string *why)
{
    // Nothing is judged before the function code is in; until then neither *length nor *why is
    // touched.
    if (size < static_cast<size_t>(kMbapHeaderBytes) + 1)
        return Frame::Partial;
    const int protocol = Word(bytes + 2);
    const int mbapLength = Word(bytes + 4);
    if (protocol != 0) {
        *why = "protocol identifier " + std::to_string(protocol) + ", not 0";
        return Frame::BadProtocol;
    }
    // Checked before waiting for the rest, so an impossible length is refused at once instead of
    // holding out for bytes. The lower bound is the unit identifier plus a function code.
    if (mbapLength < 2 || mbapLength > kMaxMbapLength) {
        *why = "MBAP length " + std::to_string(mbapLength) + " outside 2.." + std::to_string(kMaxMbapLength);
        return Frame::BadLength;
    }
    const int pduBytes = mbapLength - 1;
    const int function = bytes[kMbapHeaderBytes];
    const size_t whole = static_cast<size_t>(kMbapPrefixBytes + mbapLength);
    // From here *length is set, for BadPdu as well as Whole; the two header errors return without
    // it.
    if (size < whole)
        return Frame::Partial;
    *length = whole;
    // A function not served has no known length to compare, so it passes as Whole and Map()
    // answers it with an exception.
    if (Served(function)) {
        // The frame is whole: a length still unknown is a PDU too short for its byte count.
        const int own = lnmodbus::RequestPduLength(bytes + kMbapHeaderBytes, pduBytes);
        if (own == 0) {
            *why = "MBAP length " + std::to_string(mbapLength) + " too short for function " + std::to_string(function);
            return Frame::BadPdu;
        }
        if (own != pduBytes) {
            *why = "MBAP length " + std::to_string(mbapLength) + " where function " + std::to_string(function)
                 + " makes " + std::to_string(own + 1);
            return Frame::BadPdu;
        }
    }
    return Frame::Whole;
}

// Needs a frame PeekFrame() found Whole: byteCount is not compared with length here. For a
// function not served only the transaction, unit and function are filled in, enough for an
// exception reply.
void Decode(const uint8_t *frame, size_t length, ClientRequest *request)
{
    const uint8_t *pdu = frame + kMbapHeaderBytes;
    const size_t pduBytes = length - kMbapHeaderBytes;
    *request = ClientRequest();
    request->transaction = Word(frame);
    request->unit = frame[6];
    request->function = pdu[0];
    if (!Served(request->function) || pduBytes < static_cast<size_t>(lnmodbus::kFixedRequestPduBytes))
        return;
    request->address = Word(pdu + 1);
    request->field = Word(pdu + 3);
    const lnmodbus::FunctionTraits *traits = lnmodbus::Traits(request->function);
    if (traits->single) {
        request->quantity = 1;
        const bool coil = request->function == lnmodbus::kWriteSingleCoil;
        // Any field but kCoilOn becomes 0 here; the raw field stays in the request, and Map()
        // refuses it unless it is kCoilOn or kCoilOff.
        request->values.push_back(static_cast<uint16_t>(coil ? (request->field == lnmodbus::kCoilOn) : request->field));
        return;
    }
    request->quantity = request->field;
    if (traits->read)
        return;
    request->byteCount = pdu[lnmodbus::kMultipleWritePduHeadBytes - 1];
    const uint8_t *data = pdu + lnmodbus::kMultipleWritePduHeadBytes;
    if (traits->bits) {
        // Coils are packed lowest bit first: coil 10 is bit 2 of data[1]. The loop ends at the
        // quantity or the byte count, whichever comes first, so values may be shorter than
        // quantity until Map() has compared the two.
        for (int i = 0; i < request->quantity && i / 8 < request->byteCount; ++i)
            request->values.push_back(static_cast<uint16_t>((data[i / 8] >> (i % 8)) & 1));
    } else {
        // A register is taken only if both its bytes are counted: a byte count of 3 yields one
        // register.
        for (int i = 0; i < request->quantity && 2 * i + 1 < request->byteCount; ++i)
            request->values.push_back(static_cast<uint16_t>(Word(data + 2 * i)));
    }
}

// Reads no further than the function code, so it also suits a frame whose PDU is too short to
// decode.
void DecodeHead(const uint8_t *frame, ClientRequest *request)
{
    *request = ClientRequest();
    request->transaction = Word(frame);
    request->unit = frame[6];
    request->function = frame[kMbapHeaderBytes];
}

// The whole range must lie in one area, else the result is null. With base 0 and capacity 100,
// address 98 takes a count of 2 but not 3.
const AreaInfo *AreaHolding(bool bits, int address, int count, bool inputsOnly)
{
    for (int i = 0; i < AREA_COUNT; ++i) {
        const AreaInfo &area = AreaById(static_cast<AreaId>(i));
        if ((area.kind == BitArea) != bits || (inputsOnly && area.writable))
            continue;
        if (address >= area.wireBase && address + count <= area.wireBase + area.capacity)
            return &area;
    }
    return nullptr;
}

// Checks go function, quantity, then address, and the first to fail sets the exception; area,
// address and count are filled in only when all pass.
Target Map(const ClientRequest &request)
{
    using namespace lnmodbus;
    Target target;
    if (!Served(request.function)) {
        target.exception = kIllegalFunction;
        return target;
    }
    const FunctionTraits &traits = *Traits(request.function);
    const int q = request.quantity;
    // The driver queues a coil write as one record per coil, into a list of
    // LN_LIST_CAPACITY: a longer one would only ever be refused busy.
    const int most = request.function == kWriteMultipleCoils ? std::min(traits.maxQuantity, int(LN_LIST_CAPACITY))
                                                             : traits.maxQuantity;
    bool quantityGood = q >= 1 && q <= most;
    if (request.function == kWriteSingleCoil)
        quantityGood = request.field == kCoilOn || request.field == kCoilOff;
    // With the byte count matching (10 coils need 2 bytes), Decode() cannot have stopped early, so
    // values holds q entries.
    if (!traits.read && !traits.single)
        quantityGood = quantityGood && request.byteCount == DataBytes(request.function, q);
    if (!quantityGood) {
        target.exception = kIllegalDataValue;
        return target;
    }
    // 0x02 and 0x04 reach the inputs only, as their names say.
    const bool inputs = request.function == kReadDiscreteInputs || request.function == kReadInputRegisters;
    const AreaInfo *area = AreaHolding(traits.bits, request.address, q, inputs);
    if (area == nullptr || (!traits.read && !area->writable)) {
        target.exception = kIllegalDataAddress;
        return target;
    }
    target.area = area->id;
    // From wire address to offset in the area: 1030 in an area based at 1024 becomes 6.
    target.address = request.address - area->wireBase;
    target.count = q;
    return target;
}

// Takes an offset within the area, as Map() yields it, and a count of at least 1.
std::string DescribeRange(AreaId id, int address, int count)
{
    const AreaInfo &area = AreaById(id);
    const bool bits = area.kind == BitArea;
    const int first = area.wireBase + address, last = first + count - 1;
    char hex[32];
    snprintf(hex, sizeof hex, "0x%04X..0x%04X", first, last);
    // A reference is the table's digit before the 1-based address, in six
    // digits: five would not reach past 9999.
    const auto reference = [&](int table) {
        char text[32];
        // Wire address 0 in table 4 prints as 400001.
        snprintf(text, sizeof text, "%d%05d..%d%05d", table, first + 1, table, last + 1);
        return std::string(text);
    };
    std::string out = std::string(area.name) + std::to_string(address) + ".." + area.name
                    + std::to_string(address + count - 1) + ": ";
    if (bits)
        out += area.writable ? "coils " : "coils or discrete inputs ";
    else
        out += area.writable ? "holding registers " : "holding or input registers ";
    out += std::to_string(first) + ".." + std::to_string(last) + " (" + hex + "), 1-based " + std::to_string(first + 1)
         + ".." + std::to_string(last + 1) + ", " + reference(bits ? 0 : 4);
    // A read-only area answers to both read functions of its kind, so it has a second reference
    // table.
    if (!area.writable)
        out += " or " + reference(bits ? 1 : 3);
    out += "; read ";
    if (bits)
        out += area.writable ? "0x01, write 0x05 0x0F" : "0x01 0x02, write none";
    else
        out += area.writable ? "0x03, write 0x06 0x10" : "0x03 0x04, write none";
    return out;
}

void AppendException(const ClientRequest &request, int code, std::vector<uint8_t> *out)
{
    PutHeader(request, 2, out);
    // The exception bit marks the echoed function: 0x03 comes back as 0x83.
    out->push_back(static_cast<uint8_t>(request.function | lnmodbus::kExceptionBit));
    out->push_back(static_cast<uint8_t>(code));
}

void AppendReadReply(const ClientRequest &request, const std::vector<uint16_t> &values, std::vector<uint8_t> *out)
{
    const int count = static_cast<int>(values.size());
    // The count goes out as a single byte: 125 registers make 250, while more than 127 would not
    // fit.
    const int dataBytes = lnmodbus::DataBytes(request.function, count);
    PutHeader(request, 2 + dataBytes, out);
    out->push_back(static_cast<uint8_t>(request.function));
    out->push_back(static_cast<uint8_t>(dataBytes));
    if (lnmodbus::Traits(request.function)->bits) {
        const size_t start = out->size();
        // Zeroed first, since the loop only sets bits; unused high bits of the last byte stay 0.
        // Counting from start leaves replies already in the buffer alone.
        out->resize(start + static_cast<size_t>(dataBytes), 0);
        for (int i = 0; i < count; ++i) {
            if (values[static_cast<size_t>(i)] != 0)
                (*out)[start + static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
        }
    } else {
        for (uint16_t v : values)
            PutWord(v, out);
    }
}

void AppendWriteReply(const ClientRequest &request, std::vector<uint8_t> *out)
{
    // The echo of the request's fixed fields.
    PutHeader(request, lnmodbus::kFixedRequestPduBytes, out);
    out->push_back(static_cast<uint8_t>(request.function));
    PutWord(request.address, out);
    // The raw field serves both kinds of write: the value for a single one, the quantity for a
    // multiple one.
    PutWord(request.field, out);
}

} // namespace lngateway
