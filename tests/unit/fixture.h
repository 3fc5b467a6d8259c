// A fresh driver for every test, a host settings record and a callback recorder.
#ifndef LN_TEST_FIXTURE_H
#define LN_TEST_FIXTURE_H

#include "driver.h"
#include "modbus_frame.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <new>
#include <string>
#include <vector>

struct CallbackRecord
{
    int context, requestType, requestId, status;
    bool operator==(const CallbackRecord &o) const
    {
        return context == o.context && requestType == o.requestType && requestId == o.requestId && status == o.status;
    }
};

inline std::vector<CallbackRecord> &Callbacks()
{
    static std::vector<CallbackRecord> calls;
    return calls;
}

inline void RecordCallback(int context, int requestType, int requestId, int status)
{
    Callbacks().push_back(CallbackRecord{context, requestType, requestId, status});
}

inline QByteArray Bytes(std::initializer_list<int> bytes)
{
    QByteArray out;
    for (int b : bytes)
        out.append(static_cast<char>(b));
    return out;
}

// Expected frames take their CRC from the tools' routine, not the driver's.
using lnserial::WithCrc;

inline std::string Hex(const QByteArray &bytes)
{
    return bytes.toHex().toUpper().constData();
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

class DriverTest : public ::testing::Test
{
protected:
    ComInfo info;

    void SetUp() override
    {
        PLC_driver.~Korlund_LN_Series();
        new (&PLC_driver) Korlund_LN_Series();
        info = ComInfo();
        info.maxBlockLength = 10;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.writeMode = 2;
        info.callbackContext = 42;
        SetComInfo(&info);
        RegistCallBackFuncIntf(&RecordCallback, 0);
        Callbacks().clear();
    }

    // The reply a controller gives to the head frame, built from the request.
    static QByteArray ReadReply(int station, int function, const QByteArray &data)
    {
        QByteArray body = Bytes({station, function, data.size()});
        body.append(data);
        return WithCrc(body);
    }
};

#endif
