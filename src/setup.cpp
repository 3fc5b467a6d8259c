// The set-up entry points' work, and the appends to the request lists.
#include "driver.h"

void StoreComInfo(ComInfo *info)
{
    if (info) {
        info->resetWord1 = 0;
        info->resetWord2 = 0;
    }
    PLC_driver.comInfo = info;
}

void StoreCallback(LN_FinishCallback callback, int word)
{
    PLC_driver.finishCallback = callback;
    PLC_driver.callbackWord = word;
}

void StoreFlashWords(int word1, int word2, int word3)
{
    PLC_driver.flashWord1 = word1;
    PLC_driver.flashWord2 = word2;
    PLC_driver.flashWord3 = word3;
}

// Locked like every other list builder, so that a host calling it while the
// cycle runs cannot race on the list.
int AppendReadBlock(const RW_VAR &var)
{
    LockGuard lock(PLC_driver.listMutex);
    PLC_driver.readList.append(var);
    return PLC_driver.readList.size();
}

int AppendWriteRecord(const RW_VAR &var)
{
    LockGuard lock(PLC_driver.listMutex);
    if (PLC_driver.writeList.size() < kListCapacity)
        PLC_driver.writeList.append(var);
    return PLC_driver.writeList.size();
}

bool AppendAllIfRoom(QList<RW_VAR> &list, const QList<RW_VAR> &items)
{
    if (items.size() > kListCapacity - list.size())
        return false;
    const int before = list.size();
    try {
        for (int i = 0; i < items.size(); ++i)
            list.append(items.at(i));
    } catch (...) {
        while (list.size() > before)
            list.removeLast();
        throw;
    }
    return true;
}
