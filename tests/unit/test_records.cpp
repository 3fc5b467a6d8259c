// The driver object as a host finds it after loading, and the set-up entry points.
#include "fixture.h"

#include <gtest/gtest.h>

TEST(DriverObject, StartsEmptyWithNothingChosen)
{
    // A fresh object rather than the global PLC_driver, whose state other tests change.
    Korlund_LN_Series fresh;
    EXPECT_EQ(fresh.currentKind, 100);
    EXPECT_TRUE(fresh.readList.isEmpty());
    EXPECT_TRUE(fresh.writeList.isEmpty());
    EXPECT_TRUE(fresh.onceList.isEmpty());
    EXPECT_TRUE(fresh.sendQueue.isEmpty());
    EXPECT_TRUE(fresh.extendList.isEmpty());
    EXPECT_FALSE(fresh.linkDown);
    EXPECT_EQ(fresh.writeBurst + fresh.onceBurst + fresh.roundCount, 0);
    // Walks the mirror as raw bytes from localX up to the end of localSV, so the arrays between
    // them are covered too. This relies on localX coming before localSV in the object.
    const unsigned char *mirror = fresh.localX;
    const unsigned char *end = reinterpret_cast<const unsigned char *>(fresh.localSV + 256);
    for (const unsigned char *p = mirror; p < end; ++p)
        ASSERT_EQ(*p, 0);
}

TEST(DriverObject, ImplementationFieldsComeAfterTheMirror)
{
    // Offsets follow declaration order, so moving extendIndex above localSV or linkDown below
    // localX fails here.
    EXPECT_GT(offsetof(Korlund_LN_Series, extendIndex), offsetof(Korlund_LN_Series, localSV));
    EXPECT_GT(offsetof(Korlund_LN_Series, localX), offsetof(Korlund_LN_Series, linkDown));
}

TEST_F(DriverTest, SetComInfoZeroesOnlyTheTwoResetWords)
{
    ComInfo record;
    // Treats the record as 19 ints, each given a different value, so a word that is cleared or
    // overwritten by mistake can be named.
    int *words = reinterpret_cast<int *>(&record);
    for (int i = 0; i < 19; ++i)
        words[i] = 100 + i;
    SetComInfo(&record);
    for (int i = 0; i < 19; ++i) {
        // The indexes count from 0 while the message counts from 1: these are words 11 and 14.
        const bool reset = (i == 10 || i == 13);
        EXPECT_EQ(words[i], reset ? 0 : 100 + i) << "word " << i + 1;
    }
    EXPECT_EQ(PLC_driver.comInfo, &record);
    // The driver keeps the pointer it is given. The local record ends with this test, so the
    // driver is pointed back at the fixture's info.
    SetComInfo(&info);
}

TEST_F(DriverTest, SetupWordsAreStored)
{
    RegistCallBackFuncIntf(&RecordCallback, 77);
    FlashLocalRegister(1, 2, 3);
    EXPECT_EQ(PLC_driver.finishCallback, &RecordCallback);
    EXPECT_EQ(PLC_driver.callbackWord, 77);
    EXPECT_EQ(PLC_driver.flashWord1, 1);
    EXPECT_EQ(PLC_driver.flashWord2, 2);
    EXPECT_EQ(PLC_driver.flashWord3, 3);
}

TEST_F(DriverTest, WriteListStopsAt1024AndReadListDoesNot)
{
    RW_VAR var = Var("V", 0, 1);
    // The return value is the list size after the call. This call and the 1023 in the loop fill
    // the list; the next one adds nothing and returns 1024 again.
    EXPECT_EQ(AddListWriteVar(&var), 1);
    for (int i = 1; i < 1024; ++i)
        AddListWriteVar(&var);
    EXPECT_EQ(AddListWriteVar(&var), 1024);
    EXPECT_EQ(PLC_driver.writeList.size(), 1024);
    for (int i = 0; i < 1100; ++i)
        AddListReadVar(&var);
    EXPECT_EQ(PLC_driver.readList.size(), 1100);
}

TEST_F(DriverTest, ListsKeepCopiesOfTheHostsRecord)
{
    RW_VAR var = Var("V", 10, 2);
    var.data = QByteArray("\x01\x02\x03\x04", 4);
    AddListWriteVar(&var);
    AddListReadVar(&var);
    // Changing the record after both calls shows that the lists do not follow it, neither in the
    // name nor in the data bytes.
    var.areaName = "M";
    var.data[0] = 9;
    EXPECT_EQ(PLC_driver.writeList.first().areaName, QString("V"));
    EXPECT_EQ(PLC_driver.writeList.first().data.at(0), 1);
    EXPECT_EQ(PLC_driver.readList.first().areaName, QString("V"));
}

TEST(ReturnCodes, FollowTheFamilyRule)
{
    // Outcomes 1, 2, 3, 5, 6 and 7 have the bases 11, 41, 71, 111, 141 and 171, to which a type in
    // 1..11 is added: type 3 with outcome 2 gives 41 + 3 = 44. Types 12, 0 and -1 get the bare
    // base. Outcomes 0 and 4 give 1 and 100 whatever the type here, and 8 and -1 give 200.
    struct Case { int type, outcome, code; } cases[] = {
        {3, 2, 44}, {0, 2, 41}, {12, 1, 11}, {5, 4, 100}, {5, 8, 200}, {5, -1, 200}, {7, 0, 1},
        {1, 1, 12}, {11, 3, 82}, {-1, 3, 71}, {2, 5, 113}, {0, 6, 141}, {11, 7, 182},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GetDriverReturnValue(c.type, c.outcome), c.code) << c.type << "," << c.outcome;
}
