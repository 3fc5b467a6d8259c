// The Modbus RTU CRC-16 (crc16.cpp), one routine for the request builders and
// the reply check.
#ifndef LN_CRC16_H
#define LN_CRC16_H

#include <QtGlobal>

quint16 ModbusCrc16(const char *data, int size);

#endif
