// Checks of typed address texts for the host's project editor, and runs of copies.
#include "driver.h"

// Placeholder: built with the address entry support.
int AddrStringToInt(QString, QString)
{
    return -1;
}

QString CheckAddrCorrect(QString, QString, int *, int, int, int)
{
    return QString();
}

QString AddrMutilCopy(QString, int, int, int, QStringList &, QVector<int> &, int)
{
    return QString();
}
