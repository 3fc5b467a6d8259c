// Loads the built library as an HMI host does and resolves every export.
#include "Korlund_LN_Series.h"

#include "library.h"

#include <gtest/gtest.h>

namespace {

// dlsym matches these strings exactly, so an entry point whose symbol carried C++ name mangling
// would come back null. The last entry is the driver object rather than a function; dlsym looks up
// data symbols the same way.
const char *const kExports[] = {
    "SetComInfo", "RegistCallBackFuncIntf", "FlashLocalRegister", "AddListReadVar", "AddListWriteVar",
    "ReCreatReadVarList", "AddListOnceReadVar", "ComCommunication", "DataCom", "GetRegisterData",
    "SetRegisterData", "AddrStringToInt", "CheckAddrCorrect", "AddrMutilCopy", "PLC_driver",
};

} // namespace

TEST(Loading, ResolvesEveryEntryPointAndTheDriverObject)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name : kExports)
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
}

// Each internal function is looked up twice, by its plain name and by its Itanium C++ mangled
// name, so an accidental export shows up whichever linkage the function was built with.
TEST(Loading, InternalFunctionsStayHidden)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name : { "ReadRegister", "_Z12ReadRegisterP6RW_VAR", "ModbusCrc16", "_Z11ModbusCrc16PKci" })
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

TEST(Loading, EntryPointsBeforeSetupAreHarmless)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto com = lib.get<LN_ComCommunication>("ComCommunication");
    auto data = lib.get<LN_DataCom>("DataCom");
    auto get = lib.get<LN_GetRegisterData>("GetRegisterData");
    auto set = lib.get<LN_SetRegisterData>("SetRegisterData");
    auto once = lib.get<LN_AddListOnceReadVar>("AddListOnceReadVar");
    auto rebuild = lib.get<LN_ReCreatReadVarList>("ReCreatReadVarList");
    auto addWrite = lib.get<LN_AddListWriteVar>("AddListWriteVar");
    auto addRead = lib.get<LN_AddListReadVar>("AddListReadVar");

    QString area("V");
    // Two marker bytes go in so that the check after GetRegisterData can tell a refused read that
    // leaves the caller's buffer alone from one that clears or overwrites it.
    QByteArray values("\x01\x02", 2);
    QByteArray reply;
    RW_VAR var = RW_VAR();
    var.areaName = "V";
    var.length = 1;
    QList<Keyboard> none;

    EXPECT_EQ(com(), nullptr);
    EXPECT_EQ(data(&reply), 0);
    EXPECT_EQ(get(&area, 0, 1, &values, 1), 0);
    EXPECT_EQ(values, QByteArray("\x01\x02", 2));
    EXPECT_EQ(set(&area, 0, 1, &values, 1), 0);
    EXPECT_EQ(once(&var), 0);
    EXPECT_EQ(rebuild(none), 0);
    EXPECT_EQ(addWrite(nullptr), 0);
    EXPECT_EQ(addRead(nullptr), 0);
}

namespace {

// The callback is a plain function pointer with no context argument, so its results land in
// globals; a test that uses them must reset the count first.
int gCallbacks = 0, gType = 0, gId = 0, gStatus = 0;
void NoteFinished(int, int type, int id, int status)
{
    ++gCallbacks;
    gType = type;
    gId = id;
    gStatus = status;
}

} // namespace

// The list appends read no setting, so they work before SetComInfo, and what
// they queued goes out, write first, once the driver is set up.
TEST(Loading, ListAppendsBeforeSetupGoOutOnceSetUp)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto setCom = lib.get<LN_SetComInfo>("SetComInfo");
    auto callback = lib.get<LN_RegistCallBackFuncIntf>("RegistCallBackFuncIntf");
    auto addRead = lib.get<LN_AddListReadVar>("AddListReadVar");
    auto addWrite = lib.get<LN_AddListWriteVar>("AddListWriteVar");
    auto com = lib.get<LN_ComCommunication>("ComCommunication");
    auto data = lib.get<LN_DataCom>("DataCom");
    auto get = lib.get<LN_GetRegisterData>("GetRegisterData");
    gCallbacks = 0;

    RW_VAR block = RW_VAR();
    block.areaName = "V";
    block.address = 0;
    block.length = 2;
    block.station = 1;
    RW_VAR write = RW_VAR();
    write.requestType = 3;
    write.requestId = 7;
    write.rwMode = 1;
    write.areaName = "V";
    write.address = 10;
    write.length = 1;
    write.station = 1;
    // Register data is low byte first on the host side: D2 04 is 0x04D2. The frame expected below
    // carries the same value high byte first, as 04 D2.
    write.data = QByteArray("\xD2\x04", 2);  // 1234
    EXPECT_EQ(addRead(&block), 1);
    EXPECT_EQ(addWrite(&write), 1);
    EXPECT_EQ(com(), nullptr);  // nothing goes out before set-up

    // Static storage keeps the address given to SetComInfo valid even if a fatal assertion leaves
    // the test before the settings are withdrawn; the assignment below resets it when the test is
    // repeated in one process.
    static ComInfo info;
    info = ComInfo();
    info.maxBlockLength = 32;
    info.defaultStation = 1;
    setCom(&info);
    callback(NoteFinished, 0);

    Protocol *p = com();
    ASSERT_NE(p, nullptr);
    // V10 is wire register 0x020A; CRCs by the Modbus RTU rule.
    const QByteArray writeFrame("\x01\x06\x02\x0A\x04\xD2\x2A\xED", 8);
    EXPECT_EQ(p->frame, writeFrame);
    // A single-register write is acknowledged by an echo of the request, so the frame itself
    // serves as the reply.
    QByteArray ack = writeFrame;
    EXPECT_EQ(data(&ack), LN_DATACOM_GOOD);
    EXPECT_EQ(gCallbacks, 1);
    EXPECT_EQ(gType, 3);
    EXPECT_EQ(gId, 7);
    EXPECT_EQ(gStatus, LN_STATUS_COMPLETED);

    p = com();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->frame, QByteArray("\x01\x03\x02\x00\x00\x02\xC5\xB3", 8));
    // Four data bytes follow the count: 00 2A and 00 07, high byte first. GetRegisterData hands
    // them back swapped within each register, as 2A 00 07 00.
    QByteArray reply("\x01\x03\x04\x00\x2A\x00\x07\x9A\x39", 9);
    EXPECT_EQ(data(&reply), LN_DATACOM_GOOD);
    QString area("V");
    QByteArray values;
    ASSERT_EQ(get(&area, 0, 1, &values, 2), 1);
    EXPECT_EQ(values, QByteArray("\x2A\x00\x07\x00", 4));  // V0 = 42, V1 = 7

    // dlclose may leave the library loaded: empty lists and no settings
    // again, for whatever runs next in this process.
    QList<Keyboard> none;
    EXPECT_EQ(lib.get<LN_ReCreatReadVarList>("ReCreatReadVarList")(none), 0);
    // Checked while the settings are still in place: after SetComInfo(nullptr) a null result would
    // no longer show that the lists are empty.
    EXPECT_EQ(com(), nullptr);
    setCom(nullptr);
}
