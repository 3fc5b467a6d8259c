// Address entry for the host's project editor (address_entry.cpp): checks of
// typed address texts and runs of copies. Shares nothing with the driver object.
#ifndef LN_ADDRESS_ENTRY_H
#define LN_ADDRESS_ENTRY_H

#include <QString>
#include <QStringList>
#include <QVector>

int AddressValue(const QString &text);
QString CheckAddressText(const QString &area, const QString &text, int *value, int extent, int language, int kind);
QString MakeAddressCopies(const QString &area, int source, int copies, int step, QStringList &texts,
                          QVector<int> &numbers, int language);
int fn_checkAddrType(QString &message, QString area, int language, int kind);
int Dec_MultiCopy(QStringList &texts, QVector<int> &numbers, int source, int total, int step, int largest,
                  QString largestText);

#endif
