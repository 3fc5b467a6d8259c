// Modbus TCP framing and the gateway's view of a request: where one MBAP
// frame ends in a stream, what a request asks in the controller's own areas,
// and the bytes of each reply. No sockets and no state, so the server and
// its tests share one reading of the bytes.
#ifndef LN_GATEWAY_PDU_H
#define LN_GATEWAY_PDU_H

#include "area_map.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lngateway {

// MBAP header: transaction (2), protocol (2, always 0), length (2), unit (1).
// The length counts the unit and the PDU; a PDU is at most 253 bytes.
const int kMbapHeaderBytes = 7;
const int kMbapPrefixBytes = 6;  // what the length does not count
const int kMaxMbapLength = 254;
const int kMaxMbapFrameBytes = kMbapPrefixBytes + kMaxMbapLength;

enum class Frame {
    Partial,      // more bytes are needed to tell
    Whole,        // a whole frame of `length` bytes starts the buffer
    BadProtocol,  // protocol identifier other than 0
    BadLength,    // the length field is outside what MBAP allows: the stream cannot be framed
    BadPdu,       // a sound MBAP frame of `length` bytes whose PDU is not its function's own length
};

// Looks at the frame that starts `bytes`. For a function whose PDU has a
// length of its own (every one served), the MBAP length must be that length,
// or the frame is BadPdu; for any other function it is taken as given. The
// MBAP length alone frames the stream, so a BadPdu frame is skipped whole
// and answered. `why` says what was wrong, for the log.
Frame PeekFrame(const uint8_t *bytes, size_t size, size_t *length, std::string *why);

// Whether the controller has this function at all (0x02 and 0x04 it has not).
bool ControllerHas(int function);
// Whether the gateway serves it: the controller's, and 0x02 and 0x04, which
// read the inputs (X, AI) from the mirror as SCADA clients expect.
bool Served(int function);

struct ClientRequest
{
    int transaction = 0;
    int unit = 0;
    int function = 0;
    int address = 0;               // the controller's protocol address
    int quantity = 0;              // values asked or written
    int field = 0;                 // the PDU's second field as sent: quantity, or a single write's value
    int byteCount = -1;            // a multiple write's byte count
    std::vector<uint16_t> values;  // a write's values: 0/1 per coil, or registers
};

// What a request means in the controller's areas: the area and the address
// inside it, or the exception code it earns. Checks come in the usual order:
// function, then quantity and value, then address.
struct Target
{
    int exception = 0;  // 0: none, else an lnmodbus exception code
    AreaId area = AREA_COUNT;
    int address = 0;  // bits or registers from the area's start
    int count = 0;
};

// Decodes the PDU of a whole frame (as PeekFrame found it) into `request`.
void Decode(const uint8_t *frame, size_t length, ClientRequest *request);
// Only what an exception reply needs (transaction, unit, function), for a
// BadPdu frame, whose fields cannot be trusted.
void DecodeHead(const uint8_t *frame, ClientRequest *request);
Target Map(const ClientRequest &request);

// The area of a table (bits: the coils; else the holding registers) that holds
// wire addresses [address, address + count), or null; with `inputsOnly`,
// only an area without writes (X, AI).
const AreaInfo *AreaHolding(bool bits, int address, int count, bool inputsOnly = false);

// What a client asks for to reach [address, address + count) of an area
// (the area's own units): the table, its 0-based and 1-based addresses, the
// 6-digit references and the functions, in one line for the operator:
// "V0..V9: holding registers 512..521 (0x0200..0x0209), 1-based 513..522,
// 400513..400522; read 0x03, write 0x06 0x10".
std::string DescribeRange(AreaId area, int address, int count);

// Replies, MBAP header included, appended to `out`.
void AppendException(const ClientRequest &request, int code, std::vector<uint8_t> *out);
// A read's reply: `values` are 0/1 per coil or one register each.
void AppendReadReply(const ClientRequest &request, const std::vector<uint16_t> &values, std::vector<uint8_t> *out);
// A write's reply: the echo of its address and value or quantity.
void AppendWriteReply(const ClientRequest &request, std::vector<uint8_t> *out);

} // namespace lngateway

#endif
