// A frame names its station in one byte. A station outside 0..255, however it
// reaches the driver, must put nothing on the line: cut to its low byte, 256
// would go out as a broadcast write that every controller carries out, 257 to
// station 1. Such a request is refused up front with the entry point's result
// for a request it cannot take (0), and no callback is owed for it.
#include "fixture.h"

#include <functional>

namespace {

const int kOutOfRange[] = { -256, -1, 256, 257, 511, 512, 65536 };
const int kInRange[] = { 0, 1, 247, 255 };

// V200 is wire register 0x02C8 (V starts at 0x0200).
QByteArray WriteV200(int station)
{
    return WithCrc(Bytes({ station, 0x06, 0x02, 0xC8, 0x00, 0x07 }));
}
QByteArray ReadV200(int station)
{
    return WithCrc(Bytes({ station, 0x03, 0x02, 0xC8, 0x00, 0x01 }));
}

RW_VAR V200(int station, int rwMode)
{
    RW_VAR v = Var("V", 200, 1, station);
    v.rwMode = rwMode;
    v.data = Bytes({ 0x07, 0x00 });
    return v;
}

struct EntryPoint
{
    const char *name;
    bool multiStation;  // the station comes from the call; else from defaultStation
    std::function<int(int station)> queue;
    QByteArray (*frame)(int station);
};

const EntryPoint kEntryPoints[] = {
    { "SetRegisterData", true,
      [](int station) {
          QString area("V");
          QByteArray value = Bytes({ 0x07, 0x00 });
          return SetRegisterData(&area, 200, station, &value, 1);
      },
      WriteV200 },
    { "SetRegisterData, defaultStation", false,
      [](int) {
          QString area("V");
          QByteArray value = Bytes({ 0x07, 0x00 });
          return SetRegisterData(&area, 200, 99, &value, 1);
      },
      WriteV200 },
    { "AddListWriteVar", false,
      [](int station) {
          RW_VAR v = V200(station, 1);
          return AddListWriteVar(&v);
      },
      WriteV200 },
    { "AddListOnceReadVar", true,
      [](int station) {
          RW_VAR v = V200(station, 0);
          return AddListOnceReadVar(&v);
      },
      ReadV200 },
    { "AddListOnceReadVar, defaultStation", false,
      [](int) {
          RW_VAR v = V200(99, 0);
          return AddListOnceReadVar(&v);
      },
      ReadV200 },
    { "AddListReadVar", false,
      [](int station) {
          RW_VAR v = V200(station, 0);
          return AddListReadVar(&v);
      },
      ReadV200 },
    { "ReCreatReadVarList, defaultStation", false,
      [](int) {
          QList<Keyboard> keys;
          keys.append(Key("V", 200, 1));
          return ReCreatReadVarList(keys);
      },
      ReadV200 },
};

class StationRangeTest : public DriverTest
{
protected:
    // A fresh driver with the station where the entry point takes it from.
    Protocol *Queue(const EntryPoint &e, int station, int *result)
    {
        ResetDriver(info, &RecordCallback);
        Callbacks().clear();
        info.multiStation = e.multiStation ? 1 : 0;
        info.defaultStation = e.multiStation ? 1 : station;
        *result = e.queue(station);
        return ComCommunication();
    }
};

}  // namespace

TEST_F(StationRangeTest, AStationNoFrameCanNameIsRefusedByEveryEntryPoint)
{
    for (const EntryPoint &e : kEntryPoints) {
        for (int station : kOutOfRange) {
            SCOPED_TRACE(std::string(e.name) + ", station " + std::to_string(station));
            int result = -1;
            const Protocol *p = Queue(e, station, &result);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(p, nullptr) << Hex(p->frame);
            EXPECT_TRUE(PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty()
                        && PLC_driver.readList.isEmpty());
            EXPECT_TRUE(Callbacks().empty());
        }
        for (int station : kInRange) {
            SCOPED_TRACE(std::string(e.name) + ", station " + std::to_string(station));
            int result = 0;
            const Protocol *p = Queue(e, station, &result);
            EXPECT_EQ(result, 1);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Hex(p->frame), Hex(e.frame(station)));
            EXPECT_EQ(p->replyLength == 0, station == 0);  // 0 alone is the broadcast
        }
    }
}

// In multi-station mode the station is the cache's key too: no reply can fill
// a station no frame names, and such keys would let the cache grow for ever.
TEST_F(StationRangeTest, TheCacheTakesNoStationNoFrameCanName)
{
    info.multiStation = 1;
    for (int writeMode : { 0, 2 }) {
        info.writeMode = writeMode;
        for (int station : kOutOfRange) {
            SCOPED_TRACE("writeMode " + std::to_string(writeMode) + ", station " + std::to_string(station));
            QString area("V");
            QByteArray values = Bytes({ 0x07, 0x00 });
            EXPECT_EQ(SetRegisterData(&area, 200, station, &values, 1), 0);
            EXPECT_EQ(GetRegisterData(&area, 200, station, &values, 1), 0);
            EXPECT_EQ(Hex(values), "0700");
        }
    }
    EXPECT_TRUE(PLC_driver.extendList.isEmpty());
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// The builders are the last guard: a record that reaches a list some other
// way gets no frame, and leaves its list like any entry that cannot be sent.
TEST_F(StationRangeTest, TheBuildersMakeNoFrameForIt)
{
    RW_VAR write = V200(256, 1);
    write.requestType = 3;
    write.requestId = 8;
    PLC_driver.writeList.append(write);
    PLC_driver.onceList.append(V200(257, 0));
    PLC_driver.readList.append(V200(-1, 0));
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty() && PLC_driver.readList.isEmpty());
    ASSERT_EQ(Callbacks().size(), 2u);
    EXPECT_EQ(Callbacks()[0], (CallbackRecord{ 42, 3, 8, LN_STATUS_GIVEN_UP }));
    EXPECT_EQ(Callbacks()[1], (CallbackRecord{ 42, 0, 0, LN_STATUS_GIVEN_UP }));
}
