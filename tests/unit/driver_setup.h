// A fresh driver, a host settings record and the frames a controller answers
// with: what every unit test and every driver benchmark starts from. Free of
// any test framework, so that the benchmarks can use it too.
#ifndef LN_DRIVER_SETUP_H
#define LN_DRIVER_SETUP_H

#include "driver_object.h"
#include "modbus_frame.h"

#include <initializer_list>
#include <new>

// Destroys and rebuilds the global driver object, as a reload of the library
// would, and sets it up with one controller at station 1, writes queued, two
// retries. The caller changes what its case needs: the driver reads the
// record through its pointer.
inline void ResetDriver(ComInfo &info, LN_FinishCallback callback)
{
    PLC_driver.~Korlund_LN_Series();
    new (&PLC_driver) Korlund_LN_Series();
    info = ComInfo();
    info.maxBlockLength = 10;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.writeMode = 2;
    SetComInfo(&info);
    RegistCallBackFuncIntf(callback, 0);
}

inline QByteArray Bytes(std::initializer_list<int> bytes)
{
    QByteArray out;
    for (int b : bytes)
        out.append(static_cast<char>(b));
    return out;
}

// The bytes followed by their Modbus CRC, low byte first.
// Expected frames take their CRC from the tools' routine, not the driver's.
using lnserial::WithCrc;

// A read reply: station, function, byte count, the data, CRC.
inline QByteArray ReadReply(int station, int function, const QByteArray &data)
{
    QByteArray body = Bytes({station, function, data.size()});
    body.append(data);
    return WithCrc(body);
}

inline RW_VAR Var(const char *area, int address, int length, int station = 1)
{
    RW_VAR v = RW_VAR();
    v.areaName = QString::fromLatin1(area);
    v.address = address;
    v.length = length;
    v.station = station;
    return v;
}

inline Keyboard Key(const char *area, int address, int length, int station = 0)
{
    Keyboard k = Keyboard();
    k.areaName = QString::fromLatin1(area);
    k.address = address;
    k.length = length;
    k.station = static_cast<unsigned char>(station);
    return k;
}

#endif
