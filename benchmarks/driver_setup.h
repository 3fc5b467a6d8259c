// A fresh driver, a host settings record and the frames a controller answers
// with: what every driver benchmark starts from.
#ifndef LN_BENCH_DRIVER_SETUP_H
#define LN_BENCH_DRIVER_SETUP_H

#include "driver.h"
#include "modbus_frame.h"

#include <initializer_list>
#include <new>

namespace lnbench {

inline void IgnoreCallback(int, int, int, int) {}

// Destroys and rebuilds the global driver object, as a reload of the library would.
inline void ResetDriver(ComInfo &info, int multiStation, int writeMode)
{
    PLC_driver.~Korlund_LN_Series();
    new (&PLC_driver) Korlund_LN_Series();
    info = ComInfo();
    info.maxBlockLength = 64;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.multiStation = multiStation;
    info.writeMode = writeMode;
    SetComInfo(&info);
    RegistCallBackFuncIntf(&IgnoreCallback, 0);
}

inline QByteArray Bytes(std::initializer_list<int> bytes)
{
    QByteArray out;
    for (int b : bytes)
        out.append(static_cast<char>(b));
    return out;
}

using lnserial::WithCrc;

// A read reply: station, function, byte count, the data, CRC.
inline QByteArray ReadReply(int station, int function, int dataBytes)
{
    QByteArray body = Bytes({station, function, dataBytes});
    for (int i = 0; i < dataBytes; ++i)
        body.append(static_cast<char>(0x11 * (i % 15)));
    return WithCrc(body);
}

inline RW_VAR Block(const char *area, int address, int length, int station = 1)
{
    RW_VAR v = RW_VAR();
    v.requestId = -1;
    v.areaName = QString::fromLatin1(area);
    v.address = address;
    v.length = length;
    v.station = station;
    return v;
}

} // namespace lnbench

#endif
