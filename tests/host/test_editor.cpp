// The project editor's calls, made through dlsym in a process that never set the driver up.
#include "Korlund_LN_Series.h"

#include "library.h"

#include <gtest/gtest.h>

TEST(Editor, ChecksAndCopiesWithoutAnySetup)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto check = lib.get<LN_CheckAddrCorrect>("CheckAddrCorrect");
    auto copy = lib.get<LN_AddrMutilCopy>("AddrMutilCopy");
    auto toInt = lib.get<LN_AddrStringToInt>("AddrStringToInt");
    // dlsym gives null for a name the library does not export, so this stops the test before a
    // call through a null pointer.
    ASSERT_TRUE(check && copy && toInt);

    // A start value no check would yield, so that a write to it shows.
    int value = -7;
    EXPECT_EQ(check("V", "14846", &value, 0, 1, 1), QString());
    EXPECT_EQ(value, 14846);
    EXPECT_EQ(check("SM", "215", &value, 0, 0, 0), QString::fromUtf8("地址格式: dddd, 范围: 0~214"));
    // The number is stored even though 215 was refused as out of range.
    EXPECT_EQ(value, 215);
    EXPECT_EQ(check("V", "1", nullptr, 0, 1, 0), QString("The register and address type isn't match!"));

    QStringList texts;
    QVector<int> numbers;
    // Two copies one apart after 1022 would be 1023 and 1024; the second is held at 1023, and the
    // text asks whether to go on.
    EXPECT_EQ(copy("X", 1022, 2, 1, texts, numbers, 0), QString::fromUtf8("复制已超出地址最大限制, 是否继续复制?"));
    EXPECT_EQ(texts, QStringList() << "1023" << "1023");
    EXPECT_EQ(numbers, QVector<int>() << 1023 << 1023);

    EXPECT_EQ(toInt("V", "0007"), 7);
}
