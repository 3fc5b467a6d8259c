// The Modbus RTU frame check for the tools and the tests: the CRC, a frame
// with its CRC appended, and whether a frame ends with a good one. The driver
// keeps a routine of its own (the library links nothing of the tools); a test
// holds the two against each other.
#ifndef LN_SERIAL_MODBUS_FRAME_H
#define LN_SERIAL_MODBUS_FRAME_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lnserial {

// CRC-16 with initial value 0xFFFF and the reflected polynomial 0xA001, no
// final inversion. On the wire it goes low byte first.
uint16_t ModbusCrc(const void *data, size_t size);

// The bytes end with the CRC of what precedes them. Anything shorter than a
// station, a function and the CRC is no frame and never passes.
bool CrcGood(const void *frame, size_t size);

// The frame with its CRC appended, low byte first. Frame is any byte
// container with data(), size() and push_back(): QByteArray, std::string,
// std::vector<uint8_t>.
template <typename Frame>
Frame WithCrc(Frame frame)
{
    typedef typename std::remove_cv<typename std::remove_pointer<decltype(frame.data())>::type>::type Byte;
    const uint16_t crc = ModbusCrc(frame.data(), static_cast<size_t>(frame.size()));
    frame.push_back(static_cast<Byte>(crc & 0xFF));
    frame.push_back(static_cast<Byte>(crc >> 8));
    return frame;
}

} // namespace lnserial

#endif
