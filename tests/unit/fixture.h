// A fresh driver for every test, a host settings record and a callback recorder.
#ifndef LN_TEST_FIXTURE_H
#define LN_TEST_FIXTURE_H

#include "driver_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Gives each test a rebuilt driver and an empty log of completion calls. SetUp registers
// RecordCallback with the driver, and the calls collect in one static list that tests read through
// Callbacks().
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

inline std::string Hex(const QByteArray &bytes)
{
    return bytes.toHex().toUpper().constData();
}

class DriverTest : public ::testing::Test
{
protected:
    ComInfo info;

    void SetUp() override
    {
        ResetDriver(info, &RecordCallback);
        // Set after ResetDriver, which overwrites the whole record; the driver reads it through
        // its pointer.
        info.callbackContext = 42;
        // The list outlives each test, so earlier calls must go.
        Callbacks().clear();
    }
};

#endif
