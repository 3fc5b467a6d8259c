// Checks of typed address texts for the host's project editor, and runs of copies.
// Nothing here touches the driver object: the editor may call these on any thread,
// before or without any set-up.
#include "address_entry.h"

#include "area_map/area_map.h"

#include <QObject>
#include <QtGlobal>

#include <limits.h>

namespace {

enum Language { LangChinese = 0, LangEnglish = 1, LangCount = 2 };
enum VarKind { KindBitVar = 0, KindWordVar = 1 };

// Messages are UTF-8 and pass through QObject::tr. Each area's range and its
// message are columns of the area map.
const char *const kKindMismatch[LangCount] = {
    QT_TRANSLATE_NOOP("QObject", "寄存器和地址类型不匹配!"),
    QT_TRANSLATE_NOOP("QObject", "The register and address type isn't match!"),
};
const char *const kEmptyText[LangCount] = {
    QT_TRANSLATE_NOOP("QObject", "寄存器地址不能为空!"),
    QT_TRANSLATE_NOOP("QObject", "The register address can not be null!"),
};
const char *const kBlankInText[LangCount] = {
    QT_TRANSLATE_NOOP("QObject", "寄存器地址不能包含空格!"),
    QT_TRANSLATE_NOOP("QObject", "The register address can not contain spaces!"),
};
const char *const kUnknownArea[LangCount] = {
    QT_TRANSLATE_NOOP("QObject", "无此寄存器!"),
    QT_TRANSLATE_NOOP("QObject", "Register error!"),
};
const char *const kCopyBeyondLimit[LangCount] = {
    QT_TRANSLATE_NOOP("QObject", "复制已超出地址最大限制, 是否继续复制?"),
    QT_TRANSLATE_NOOP("QObject", "Copy has exceeded the maximum limit of the address, and to be continue copy?"),
};

// Qt 4's tr decodes with the host's translation codec (Latin-1 unless set), which
// would garble the Chinese texts; Qt 5's tr always decodes UTF-8.
QString Translate(const char *text)
{
#if QT_VERSION < 0x050000
    return QObject::trUtf8(text);
#else
    return QObject::tr(text);
#endif
}

// Languages other than Chinese and English have no messages: the text stays empty.
QString Message(const char *const texts[LangCount], int language)
{
    if (language != LangChinese && language != LangEnglish)
        return QString();
    return Translate(texts[language]);
}

} // namespace

int AddressValue(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : -1;
}

int fn_checkAddrType(QString &message, QString area, int language, int kind)
{
    const bool bitArea = IsBitArea(FindArea(area));
    if (kind == (bitArea ? KindBitVar : KindWordVar))
        return 1;
    if (language == LangChinese || language == LangEnglish)
        message = Message(kKindMismatch, language);
    return -2;
}

QString CheckAddressText(const QString &area, const QString &text, int *value, int extent, int language, int kind)
{
    QString result;
    if (fn_checkAddrType(result, area, language, kind) != 1)
        return result;
    if (text.isEmpty())
        return Message(kEmptyText, language);
    if (text.contains(QLatin1Char(' ')))
        return Message(kBlankInText, language);

    const int address = AddressValue(text);
    if (value)
        *value = address;

    const AreaInfo *entry = FindArea(area);
    if (!entry)
        return Message(kUnknownArea, language);

    // 64-bit, so an address near the 32-bit limit cannot wrap into the range. The
    // address itself must lie in range too, whatever the sign of the extent.
    const qint64 last = static_cast<qint64>(address) + extent;
    if (address >= 0 && address <= entry->editorLargest && last <= entry->editorLargest)
        return result;
    return Message(entry->editorMessage, language);
}

int Dec_MultiCopy(QStringList &texts, QVector<int> &numbers, int source, int total, int step, int largest,
                  QString largestText)
{
    if (total < 2)
        return 1;
    bool stopped = false;
    for (int i = 1; i < total; ++i) {
        // 64-bit: source + i * step may pass either end of int.
        const qint64 address = static_cast<qint64>(source) + static_cast<qint64>(i) * step;
        if (address > largest) {
            texts.append(largestText);
            numbers.append(largest);
            stopped = true;
        } else if (address < 0) {
            // A negative step must not yield a negative address (or its unsigned wrap).
            texts.append(QString::number(0));
            numbers.append(0);
            stopped = true;
        } else {
            texts.append(QString::number(static_cast<uint>(address)));
            numbers.append(static_cast<int>(address));
        }
    }
    return stopped ? 2 : 1;
}

QString MakeAddressCopies(const QString &area, int source, int copies, int step, QStringList &texts,
                          QVector<int> &numbers, int language)
{
    texts.clear();
    numbers = QVector<int>();
    QString result;

    const AreaInfo *entry = FindArea(area);
    if (!entry)
        return result;

    // copies + 1 must not overflow; a run that long could never be held anyway.
    const int total = copies < INT_MAX ? copies + 1 : INT_MAX;
    if (Dec_MultiCopy(texts, numbers, source, total, step, entry->editorLargest,
                      QString::number(entry->editorLargest)) == 2)
        result = Message(kCopyBeyondLimit, language);
    return result;
}
