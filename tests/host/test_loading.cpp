// Loads the built library as an HMI host does and resolves every export.
#include "Korlund_LN_Series.h"

#include "library.h"

#include <gtest/gtest.h>

namespace {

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
