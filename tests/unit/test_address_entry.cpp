// The editor's address checks and multi-copy runs, in both message languages.
#include "Korlund_LN_Series.h"
#include "address_entry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <climits>
#include <string>
#include <vector>

namespace {

// Runs the address check and the multi-copy call over tables of cases, comparing message, stored
// value and produced addresses exactly. Each row runs in languages 0, 1 and 2; the first two have
// texts of their own, while 2 expects an empty message whatever the verdict. Smaller tests then
// pin down the helpers behind these calls: the kind check, the text conversion and the counting
// copy routine. One test installs a translator to see which source texts the driver looks up.
const int kUntouched = 4242;

// Gives the raw UTF-8 bytes, so a message can be compared with the literals here and a failed
// comparison prints both sides. The std::string copies them before the temporary byte array is
// gone.
std::string Utf8(const QString &s)
{
    return s.toUtf8().constData();
}

// One call of CheckAddrCorrect and its outcome. A row with written false leaves value unused: the
// test then expects the caller's variable unchanged. In the accepted rows kind 0 goes with bit
// areas such as X and M, kind 1 with word areas such as V and AI.
struct CheckCase
{
    const char *area;
    const char *text;
    int extent;
    int kind;
    const char *chinese;  // expected message, language 0 ("" when accepted)
    const char *english;  // expected message, language 1
    bool written;
    int value;            // expected value behind the pointer when written
};

// These texts are compared byte for byte, so spacing counts: the range message for X has no space
// after its colons, the one for V has.
const char kMismatchZh[] = "寄存器和地址类型不匹配!";
const char kMismatchEn[] = "The register and address type isn't match!";
const char kVRangeZh[] = "地址格式: ddddd, 范围: 0~14846";
const char kVRangeEn[] = "Address Format:ddddd, range: 0~14846";
const char kXRangeZh[] = "地址格式:ddd, 范围:0~1023";
const char kXRangeEn[] = "Address Format:ddd, range:0~1023";

// The rows also fix the order of the checks. Kind comes first: an empty text for X with kind 1
// gets the mismatch message, not the one for an empty address. Empty text and spaces come next,
// then the conversion, whose result is stored before the range is judged; so X 1024 is refused and
// yet written. The extent is added to the address for the upper limit: V 14840 with extent 6
// reaches 14846 and passes, with 7 it reaches 14847 and fails.
const CheckCase kChecks[] = {
    // Range ends of each area, extent included in the upper test.
    { "X", "1023", 0, 0, "", "", true, 1023 },
    { "X", "1024", 0, 0, kXRangeZh, kXRangeEn, true, 1024 },
    { "Y", "0", 0, 0, "", "", true, 0 },
    { "Y", "-1", 0, 0, kXRangeZh, kXRangeEn, true, -1 },
    { "T", "1024", 0, 0, "地址格式: dddd, 范围: 0~1023", "Address Format:dddd, range: 0~1023", true, 1024 },
    { "TCV", "1024", 0, 1, "地址格式: dddd, 范围: 0~1023", "Address Format:dddd, range: 0~1023", true, 1024 },
    { "M", "12286", 0, 0, "", "", true, 12286 },
    { "M", "12287", 0, 0, "地址格式: dddd, 范围: 0~12286", "Address Format:dddd, range: 0~12286", true, 12287 },
    { "SM", "214", 0, 0, "", "", true, 214 },
    { "SM", "215", 0, 0, "地址格式: dddd, 范围: 0~214", "Address Format:dddd, range: 0~214", true, 215 },
    { "S", "2048", 0, 0, "地址格式: dddd, 范围: 0~2047", "Address Format:dddd, range: 0~2047", true, 2048 },
    { "C", "256", 0, 0, "地址格式: dddd, 范围: 0~255", "Address Format:dddd, range: 0~255", true, 256 },
    { "AI", "255", 0, 1, "", "", true, 255 },
    { "AQ", "256", 0, 1, "地址格式: dddd, 范围: 0~255", "Address Format:dddd, range: 0~255", true, 256 },
    { "CCV", "250", 6, 1, "地址格式: dddd, 范围: 0~255", "Address Format:dddd, range: 0~255", true, 250 },
    { "SV", "153", 0, 1, "", "", true, 153 },
    { "SV", "154", 0, 1, "地址格式: dddd, 范围: 0~153", "Address Format:dddd, range: 0~153", true, 154 },
    { "V", "14840", 6, 1, "", "", true, 14840 },
    { "V", "14840", 7, 1, kVRangeZh, kVRangeEn, true, 14840 },
    { "V", "0100", 0, 1, "", "", true, 100 },
    { "V", "+7", 0, 1, "", "", true, 7 },
    // Texts that do not convert are stored as -1 and get the range message.
    { "V", "12a", 0, 1, kVRangeZh, kVRangeEn, true, -1 },
    { "V", "0x10", 0, 1, kVRangeZh, kVRangeEn, true, -1 },
    { "V", "99999999999", 0, 1, kVRangeZh, kVRangeEn, true, -1 },
    // Near the 32-bit limit the address plus extent must not wrap into the range.
    { "V", "2147483647", 1, 1, kVRangeZh, kVRangeEn, true, INT_MAX },
    { "V", "2147483000", 2000, 1, kVRangeZh, kVRangeEn, true, 2147483000 },
    { "V", "100", INT_MAX, 1, kVRangeZh, kVRangeEn, true, 100 },
    { "V", "-2147483648", 0, 1, kVRangeZh, kVRangeEn, true, INT_MIN },
    // A negative extent does not let an address beyond the range through.
    { "V", "20000", -10000, 1, kVRangeZh, kVRangeEn, true, 20000 },
    // Refusals before the conversion leave the caller's value alone.
    { "V", "", 0, 1, "寄存器地址不能为空!", "The register address can not be null!", false, 0 },
    { "V", "1 2", 0, 1, "寄存器地址不能包含空格!", "The register address can not contain spaces!", false, 0 },
    { "V", " 5", 0, 1, "寄存器地址不能包含空格!", "The register address can not contain spaces!", false, 0 },
    { "V", "5", 0, 0, kMismatchZh, kMismatchEn, false, 0 },
    { "X", "5", 0, 1, kMismatchZh, kMismatchEn, false, 0 },
    { "X", "", 0, 1, kMismatchZh, kMismatchEn, false, 0 },
    { "M", "5", 0, 2, kMismatchZh, kMismatchEn, false, 0 },
    // Unknown names (compared exactly) are word areas to the kind check.
    { "Q", "5", 0, 1, "无此寄存器!", "Register error!", true, 5 },
    { "v", "5", 0, 1, "无此寄存器!", "Register error!", true, 5 },
    { "Q", "5", 0, 0, kMismatchZh, kMismatchEn, false, 0 },
};

TEST(AddressCheck, TableOfCasesInEveryLanguage)
{
    for (const CheckCase &c : kChecks) {
        for (int language : { 0, 1, 2 }) {
            SCOPED_TRACE(std::string(c.area) + " '" + c.text + "' extent " + std::to_string(c.extent) + " kind " +
                         std::to_string(c.kind) + " language " + std::to_string(language));
            // No row expects 4242, so any store shows, even one of 0 or -1.
            int value = kUntouched;
            const QString message =
                CheckAddrCorrect(QString::fromLatin1(c.area), QString::fromLatin1(c.text), &value, c.extent, language,
                                 c.kind);
            // In language 2 a refusal has no text, so there the stored value alone tells the rows
            // apart.
            const char *expected = language == 0 ? c.chinese : language == 1 ? c.english : "";
            EXPECT_EQ(Utf8(message), expected);
            EXPECT_EQ(value, c.written ? c.value : kUntouched);

            // Without a place to store the value the verdict is the same.
            EXPECT_EQ(CheckAddrCorrect(QString::fromLatin1(c.area), QString::fromLatin1(c.text), nullptr, c.extent,
                                       language, c.kind),
                      message);
        }
    }
}

// The three calls share one message variable and their order matters: each expectation on the text
// depends on what the call before left there.
TEST(AddressCheck, KindCheckKeepsTheMessageForOtherLanguages)
{
    QString message = QString::fromLatin1("before");
    // The mismatch is still reported by the -2; only the text is left as the caller had it.
    EXPECT_EQ(fn_checkAddrType(message, QString::fromLatin1("V"), 2, 0), -2);
    EXPECT_EQ(Utf8(message), "before");
    EXPECT_EQ(fn_checkAddrType(message, QString::fromLatin1("V"), 1, 0), -2);
    EXPECT_EQ(Utf8(message), kMismatchEn);
    // SM fits kind 0, so the call returns 1. The text of the earlier refusal stays, which shows
    // that success does not clear the message: callers must go by the return value.
    EXPECT_EQ(fn_checkAddrType(message, QString::fromLatin1("SM"), 0, 0), 1);
    EXPECT_EQ(Utf8(message), kMismatchEn);
}

// A result of -1 is ambiguous, since the text "-1" gives it as well as one that does not convert.
// Leading zeros do not mean octal (010 is 10), and 2147483648, one past INT_MAX, gives -1 and does
// not wrap.
TEST(AddressCheck, StringToIntIsDecimalOrMinusOne)
{
    const struct { const char *text; int value; } cases[] = {
        { "0007", 7 }, { "-5", -5 }, { "+12", 12 }, { "a", -1 }, { "", -1 }, { "-1", -1 },
        { "010", 10 }, { "1e3", -1 }, { "2147483647", INT_MAX }, { "2147483648", -1 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(AddrStringToInt(QString::fromLatin1("ignored"), QString::fromLatin1(c.text)), c.value) << c.text;
}

// Records what the host's translator is asked, and answers with a marked text.
class RecordingTranslator : public QTranslator
{
public:
    // Mutable because translate() is const in the base class and still has to record.
    mutable std::vector<std::string> contexts, sources;
    mutable int disambiguations = 0;

    QString translate(const char *context, const char *source, const char *disambiguation, int) const override
    {
        // A null pointer is recorded as an empty string, since building a std::string from null is
        // undefined.
        contexts.push_back(context ? context : "");
        sources.push_back(source ? source : "");
        if (disambiguation)
            ++disambiguations;
        return QString::fromLatin1("translated");
    }
    // A QTranslator with no file loaded counts as empty, and installTranslator would then return
    // false and fail the test's assertion.
    bool isEmpty() const override { return false; }
};

TEST(AddressCheck, MessagesGoThroughTheHostTranslatorAsUtf8)
{
    // QCoreApplication takes argc by reference and keeps using argv, so both must outlive app and
    // are declared before it.
    int argc = 1;
    char name[] = "ln_unit_tests";
    char *argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    RecordingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));

    int value = 0;
    // SM 215 is one past its limit, and the copy below goes from X 1023 to 1024: each call needs
    // exactly one message, hence the two lookups expected.
    EXPECT_EQ(Utf8(CheckAddrCorrect(QString::fromLatin1("SM"), QString::fromLatin1("215"), &value, 0, 0, 0)),
              "translated");
    QStringList texts;
    QVector<int> numbers;
    EXPECT_EQ(Utf8(AddrMutilCopy(QString::fromLatin1("X"), 1023, 1, 1, texts, numbers, 1)), "translated");
    QCoreApplication::removeTranslator(&translator);

    // Stops the test here on a wrong count, because the next lines index the list.
    ASSERT_EQ(translator.sources.size(), 2u);
    // The lookup key is the text of the requested language: Chinese for the check in language 0,
    // English for the copy in language 1.
    EXPECT_EQ(translator.sources[0], "地址格式: dddd, 范围: 0~214");
    EXPECT_EQ(translator.sources[1], "Copy has exceeded the maximum limit of the address, and to be continue copy?");
    EXPECT_EQ(translator.contexts, (std::vector<std::string>{ "QObject", "QObject" }));
    EXPECT_EQ(translator.disambiguations, 0);
}

// One run of AddrMutilCopy. The numbers hold the copies only, not the source address, and question
// is true when at least one copy had to be held at a limit.
struct CopyCase
{
    const char *area;
    int source, copies, step;
    std::vector<int> numbers;  // texts are the same numbers written in decimal
    bool question;
};

const char kQuestionZh[] = "复制已超出地址最大限制, 是否继续复制?";
const char kQuestionEn[] = "Copy has exceeded the maximum limit of the address, and to be continue copy?";

// A copy past a limit is held there and still counted, so the run keeps its length: X from 1020,
// five copies by 1, gives 1021, 1022, 1023, and then 1024 and 1025 both become 1023. Landing
// exactly on the limit asks nothing: TCV 1000 + 23 = 1023. Step 0 repeats the source, and a copy
// count of 0 or less gives empty lists.
const CopyCase kCopies[] = {
    { "V", 100, 3, 2, { 102, 104, 106 }, false },
    { "X", 1020, 5, 1, { 1021, 1022, 1023, 1023, 1023 }, true },
    { "SV", 150, 2, 3, { 153, 153 }, true },
    { "M", 12286, 1, 1, { 12286 }, true },
    { "SM", 212, 2, 1, { 213, 214 }, false },
    { "TCV", 1000, 1, 23, { 1023 }, false },
    { "AI", 0, 2, 0, { 0, 0 }, false },
    { "V", 100, 0, 1, {}, false },
    { "V", 100, -3, 1, {}, false },
    // Copies below 0 stop there, as copies above the largest address do.
    { "C", 3, 4, -2, { 1, 0, 0, 0 }, true },
    // Addresses past the 32-bit limit stop at the largest address, never wrap.
    { "V", INT_MAX - 1, 3, 1, { 14846, 14846, 14846 }, true },
    { "V", 10, 2, INT_MAX, { 14846, 14846 }, true },
    { "V", 10, 2, INT_MIN, { 0, 0 }, true },
    // An unknown (or differently cased) area produces nothing.
    { "Q", 1, 3, 1, {}, false },
    { "sv", 1, 3, 1, {}, false },
};

TEST(AddressCopy, TableOfRunsInEveryLanguage)
{
    for (const CopyCase &c : kCopies) {
        for (int language : { 0, 1, 2 }) {
            SCOPED_TRACE(std::string(c.area) + " from " + std::to_string(c.source) + " x" + std::to_string(c.copies) +
                         " step " + std::to_string(c.step) + " language " + std::to_string(language));
            // Whatever the caller held before is replaced.
            QStringList texts = QStringList() << QString::fromLatin1("old");
            QVector<int> numbers(2, 99);
            const QString result =
                AddrMutilCopy(QString::fromLatin1(c.area), c.source, c.copies, c.step, texts, numbers, language);

            // In language 2 the question has no text even when copies were held at a limit; only
            // the numbers show it.
            const char *question = language == 0 ? kQuestionZh : language == 1 ? kQuestionEn : "";
            EXPECT_EQ(Utf8(result), c.question ? question : "");
            EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.end()), c.numbers);
            QStringList expectedTexts;
            for (int n : c.numbers)
                expectedTexts << QString::number(n);
            EXPECT_EQ(texts, expectedTexts);
        }
    }
}

// Unlike AddrMutilCopy, this routine keeps what the lists already hold. With a count of 1 it adds
// nothing and returns 1.
TEST(AddressCopy, DecMultiCopyAppendsAndReportsTheLimit)
{
    QStringList texts = QStringList() << QString::fromLatin1("kept");
    QVector<int> numbers(1, 7);
    EXPECT_EQ(Dec_MultiCopy(texts, numbers, 5, 1, 1, 10, QString::fromLatin1("10")), 1);
    EXPECT_EQ(texts.size(), 1);
    // From 8 with a count of 4, three entries are added: 9, 10 and 11. The last is past 10, so it
    // becomes number 10 with the limit text, and the call returns 2. Passing "ten" tells that text
    // apart from the number 10 written out.
    EXPECT_EQ(Dec_MultiCopy(texts, numbers, 8, 4, 1, 10, QString::fromLatin1("ten")), 2);
    EXPECT_EQ(texts, QStringList() << QString::fromLatin1("kept") << QString::fromLatin1("9")
                                   << QString::fromLatin1("10") << QString::fromLatin1("ten"));
    EXPECT_EQ(numbers, QVector<int>() << 7 << 9 << 10 << 10);
}

} // namespace
