// Modbus RTU CRC-16: initial value 0xFFFF, reflected polynomial 0xA001, no
// final inversion. Sent low byte first.
#include "crc16.h"

namespace {

const quint16 kCrcInitial = 0xFFFF;
const quint16 kCrcPolynomial = 0xA001;

struct CrcTable
{
    quint16 entry[256];
    CrcTable()
    {
        for (int byte = 0; byte < 256; ++byte) {
            quint16 crc = static_cast<quint16>(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ kCrcPolynomial) : static_cast<quint16>(crc >> 1);
            entry[byte] = crc;
        }
    }
};

const CrcTable kTable;

} // namespace

quint16 ModbusCrc16(const char *data, int size)
{
    quint16 crc = kCrcInitial;
    for (int i = 0; i < size; ++i)
        crc = static_cast<quint16>((crc >> 8) ^ kTable.entry[(crc ^ static_cast<quint8>(data[i])) & 0xFF]);
    return crc;
}
