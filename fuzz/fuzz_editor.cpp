// The editor's functions with any text (any Unicode, blanks, signs, huge
// numbers) and any numbers, judged against a small model of their rules.
#include "harness.h"

#include <QStringList>
#include <QVector>

namespace {

// One row per register area in the model that the driver's answers are judged against. RangeOf
// finds the row by name; CheckAddress takes its area kind, its largest address and its exact
// refusal text from it, and CheckCopies its largest address. A changed limit or message must be
// changed here too, or correct answers are reported as failures.
struct Range
{
    const char *area;
    bool bits;
    // Inclusive: an address equal to this is still accepted, and the lowest address is 0 in each
    // area.
    int largest;
    const char *english;
};

const Range kRanges[] = {
    { "X", true, 1023, "Address Format:ddd, range:0~1023" },
    { "Y", true, 1023, "Address Format:ddd, range:0~1023" },
    { "M", true, 12286, "Address Format:dddd, range: 0~12286" },
    { "SM", true, 214, "Address Format:dddd, range: 0~214" },
    { "S", true, 2047, "Address Format:dddd, range: 0~2047" },
    { "T", true, 1023, "Address Format:dddd, range: 0~1023" },
    { "C", true, 255, "Address Format:dddd, range: 0~255" },
    { "TCV", false, 1023, "Address Format:dddd, range: 0~1023" },
    { "AI", false, 255, "Address Format:dddd, range: 0~255" },
    { "AQ", false, 255, "Address Format:dddd, range: 0~255" },
    { "CCV", false, 255, "Address Format:dddd, range: 0~255" },
    { "V", false, 14846, "Address Format:ddddd, range: 0~14846" },
    { "SV", false, 153, "Address Format:dddd, range: 0~153" },
};

// These texts are compared letter for letter, but only when the language is 1; for language 0 just
// the presence of a message is compared.
const char kMismatch[] = "The register and address type isn't match!";
const char kEmpty[] = "The register address can not be null!";
const char kBlank[] = "The register address can not contain spaces!";
const char kUnknown[] = "Register error!";
const char kQuestion[] = "Copy has exceeded the maximum limit of the address, and to be continue copy?";

// The match is exact and case-sensitive. A null result means an unknown area, which is an expected
// case that both callers judge by its own rules.
const Range *RangeOf(const QString &area)
{
    for (const Range &r : kRanges) {
        if (area == QLatin1String(r.area))
            return &r;
    }
    return nullptr;
}

// The first byte picks the kind of text: below 100 a listed edge case, below 180 a printed int,
// below 220 up to 23 raw bytes read as UTF-8, and the rest up to 11 arbitrary UTF-16 units.
QString Text(fz::Reader &in)
{
    static const char *const kTexts[] = {
        "0", "7", "0007", "1023", "1024", "-1", "-5", "+5", "12a", "1 2", " 5", "5 ", "", "2147483647",
        "2147483648", "-2147483648", "-2147483649", "99999999999999999999", "0x10", "1e3", "\t5", "５",
        "\xd9\xa3", "14846", "14847", "12286", "+", "-", "--1", "00000000000000000000000000012",
    };
    const uint8_t s = in.U8();
    if (s < 100)
        return QString::fromUtf8(kTexts[s % (sizeof kTexts / sizeof kTexts[0])]);
    if (s < 180)
        return QString::number(in.Int());
    if (s < 220)
        return QString::fromUtf8(in.Bytes(in.U8() % 24));
    QString t;  // any UTF-16 units, lone surrogates included
    const int n = in.U8() % 12;
    for (int i = 0; i < n; ++i)
        t.append(QChar(static_cast<ushort>(in.U16())));
    return t;
}

// What a decimal conversion of `text` may give: the value when the text,
// less surrounding white space, is an optional sign and ASCII digits that fit
// 32 bits; otherwise no value.
bool PlainDecimal(const QString &text, qint64 &value)
{
    const QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
        negative = t.at(i++) == QLatin1Char('-');
    // Nothing left after the optional sign: this catches empty and all-blank texts as well as a
    // lone "+" or "-".
    if (i == t.size())
        return false;
    qint64 v = 0;
    for (; i < t.size(); ++i) {
        const ushort c = t.at(i).unicode();
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // Stopping here keeps v far from overflowing 64 bits, however many digits follow. The
        // bound is one above INT_MAX so that "-2147483648" gets through; "2147483648" passes here
        // too and is turned down by the final range test.
        if (v > qint64(INT_MAX) + 1)
            return false;
    }
    value = negative ? -v : v;
    return value >= INT_MIN && value <= INT_MAX;
}

// A result of -1 is ambiguous: it stands for "no number" and is also the proper value of the text
// "-1". Both branches therefore accept it, each for its own texts.
void CheckStringToInt(const QString &area, const QString &text)
{
    const int r = AddrStringToInt(area, text);
    qint64 v = 0;
    if (PlainDecimal(text, v))
        FZ_CHECK(r == v, "AddrStringToInt gave %d for %lld", r, static_cast<long long>(v));
    else
        FZ_CHECK(r == -1, "AddrStringToInt gave %d for a text that is no decimal number", r);
}

// Rebuilds the expected verdict in a fixed order: area kind, empty text, blanks, then area and
// range. The order matters because a text may break several rules and only the first one broken is
// reported.
void CheckAddress(const QString &area, const QString &text, int extent, int language, int kind)
{
    // A value the caller can recognise afterwards, to prove that an early refusal leaves the
    // output untouched.
    const int sentinel = 0x5A5A5A5A;
    int value = sentinel;
    const QString got = CheckAddrCorrect(area, text, &value, extent, language, kind);
    const bool speaks = language == 0 || language == 1;
    if (!speaks)
        FZ_CHECK(got.isEmpty(), "language %d got a message", language);

    const Range *range = RangeOf(area);
    const bool bitArea = range && range->bits;
    QString want;
    bool written = false;
    // An unknown area counts as a non-bit area: with kind 0 it is a mismatch, and only with kind 1
    // does it get as far as kUnknown.
    if (kind != (bitArea ? 0 : 1)) {
        want = kMismatch;
    } else if (text.isEmpty()) {
        // Only the space character is refused here. A tab passes, so "\t5" is read as 5, while "
        // 5" is refused although the conversion alone would accept it.
        want = kEmpty;
    } else if (text.contains(QLatin1Char(' '))) {
        want = kBlank;
    } else {
        // From here on the number is stored even if the verdict is a refusal: a text that is no
        // number stores -1 and then fails the range test.
        written = true;
        const int address = AddrStringToInt(area, text);
        FZ_CHECK(value == address, "CheckAddrCorrect stored %d, the text says %d", value, address);
        // The sum is taken in 64 bits since extent may be any int. For X, address 1020 with extent
        // 3 reaches 1023 and passes; extent 4 gives the range message.
        if (!range)
            want = kUnknown;
        else if (!(address >= 0 && address <= range->largest && qint64(address) + extent <= range->largest))
            want = range->english;
    }
    if (!written)
        FZ_CHECK(value == sentinel, "CheckAddrCorrect stored a value for a text it refused early");
    if (language == 1)
        FZ_CHECK(got == want, "CheckAddrCorrect said \"%s\", the rules say \"%s\"", qPrintable(got), qPrintable(want));
    if (language == 0)
        FZ_CHECK(got.isEmpty() == want.isEmpty(), "Chinese and English verdicts differ");
}

void CheckCopies(const QString &area, int source, int copies, int step, int language)
{
    QStringList texts;
    // Both outputs start with old contents, so the size checks below also show that the call
    // replaces them instead of appending.
    texts << QStringLiteral("stale");
    QVector<int> numbers(3, -7);
    const QString got = AddrMutilCopy(area, source, copies, step, texts, numbers, language);
    const Range *range = RangeOf(area);
    if (!range) {
        FZ_CHECK(texts.isEmpty() && numbers.isEmpty() && got.isEmpty(), "copies of an unknown area");
        return;
    }
    // A negative number of copies must give empty lists, just as zero does.
    const int want = std::max(copies, 0);
    FZ_CHECK(texts.size() == want && numbers.size() == want, "%d copies asked, %d texts and %d numbers", copies,
             texts.size(), numbers.size());
    bool stopped = false;
    for (int i = 0; i < want; ++i) {
        // The first copy lies one step away from the source, not on it. For X with source 1020,
        // step 2 and three copies the exact addresses are 1022, 1024 and 1026; the numbers must be
        // 1022, 1023, 1023, and the question is expected.
        const qint64 exact = qint64(source) + qint64(i + 1) * step;
        const int n = numbers.at(i);
        FZ_CHECK(n >= 0 && n <= range->largest, "copy %d at %d, outside 0..%d", i, n, range->largest);
        FZ_CHECK(texts.at(i) == QString::number(n), "copy %d: text %s, number %d", i, qPrintable(texts.at(i)), n);
        if (exact >= 0 && exact <= range->largest)
            FZ_CHECK(n == exact, "copy %d at %d, should be %lld", i, n, static_cast<long long>(exact));
        else
            stopped = true;
        // A copy below 0 has no such fixed result: it must only lie within the range, though it
        // too makes the question due.
        if (exact > range->largest)
            FZ_CHECK(n == range->largest, "copy %d beyond the range not stopped at the largest address", i);
    }
    if (language == 1)
        FZ_CHECK(got == (stopped ? QString(kQuestion) : QString()), "AddrMutilCopy said \"%s\"", qPrintable(got));
    else if (language == 0)
        FZ_CHECK(got.isEmpty() == !stopped, "Chinese question given wrongly");
    else
        FZ_CHECK(got.isEmpty(), "language %d got a question", language);
}

int Language(fz::Reader &in)
{
    const uint8_t s = in.U8();
    // Most inputs get 0, 1 or 2, where 2 already stands for a language without messages; the
    // remaining bytes try any 32-bit value.
    return s < 240 ? s % 3 : static_cast<int>(in.U32());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::Reader in(data, size);
    for (int steps = 0; steps < 64 && !in.Empty(); ++steps) {
        const uint8_t op = in.U8();
        const QString area = in.Area();
        switch (op % 3) {
        case 0:
            CheckStringToInt(area, Text(in));
            break;
        case 1: {
            // Each value is read into its own variable because C++ leaves the order of argument
            // evaluation open, and a saved input must replay the same way under any compiler.
            const QString text = Text(in);
            const int extent = in.Int();
            const int language = Language(in);
            const uint8_t k = in.U8();
            // Mostly the two real kinds, 0 and 1; bytes 250 to 255 give -2 to 3, so kinds outside
            // the pair are tried as well.
            CheckAddress(area, text, extent, language, k < 250 ? k % 2 : static_cast<int>(k) - 252);
            break;
        }
        default: {
            const int source = in.Int();
            // One entry per copy is the contract, so the count stays small
            // enough to hold; negative counts are passed as they come.
            int copies = in.Count();
            if (copies > 3000)
                copies %= 3000;
            const int step = in.Int();
            CheckCopies(area, source, copies, step, Language(in));
            break;
        }
        }
    }
    return 0;
}
