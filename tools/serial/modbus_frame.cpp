/*
 * Computes the Modbus CRC bit by bit, without a table, and checks a frame by recomputing the CRC
 * over all but its last two bytes and comparing.
 */
#include "modbus_frame.h"

#include "modbus_rtu.h"

namespace lnserial {

namespace {

const size_t kShortestFrame = 2 + lnmodbus::kCrcBytes;  // station, function, CRC

} // namespace

uint16_t ModbusCrc(const void *data, size_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool CrcGood(const void *frame, size_t size)
{
    // Must come first: for a size of 0 or 1, size - 2 would wrap to a huge length.
    if (size < kShortestFrame)
        return false;
    const uint8_t *bytes = static_cast<const uint8_t *>(frame);
    const uint16_t crc = ModbusCrc(bytes, size - 2);
    return bytes[size - 2] == (crc & 0xFF) && bytes[size - 1] == (crc >> 8);
}

} // namespace lnserial
