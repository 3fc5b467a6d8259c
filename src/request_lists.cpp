// The one owner of what goes into the request lists, and of their bound.
#include "request_lists.h"

#include "driver_common.h"

// readList has no bound; writeList and onceList hold kListCapacity entries.
int ListRoom(const QList<RW_VAR> &list)
{
    return list.size() < kListCapacity ? kListCapacity - list.size() : 0;
}

bool AppendAllIfRoom(QList<RW_VAR> &list, const QList<RW_VAR> &items)
{
    if (items.size() > ListRoom(list))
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

// Locked like every other list builder, so that a host calling it while the
// cycle runs cannot race on the list.
int AppendReadBlock(const RW_VAR &var)
{
    if (!lnmodbus::IsStationByte(var.station))
        return 0;
    LockGuard lock(PLC_driver.listMutex);
    PLC_driver.readList.append(var);
    return PLC_driver.readList.size();
}

int AppendWriteRecord(const RW_VAR &var)
{
    if (!lnmodbus::IsStationByte(var.station))
        return 0;
    LockGuard lock(PLC_driver.listMutex);
    if (ListRoom(PLC_driver.writeList) > 0)
        PLC_driver.writeList.append(var);
    return PLC_driver.writeList.size();
}

// Built outside the lock by the caller, swapped in here in one step.
int ReplaceReadList(QList<RW_VAR> &planned, bool restartRound)
{
    Korlund_LN_Series &d = PLC_driver;
    LockGuard lock(d.listMutex);
    d.readList.swap(planned);
    if (restartRound) {
        d.roundCount = 0;
        d.comInfo->scanComplete = 0;
    }
    return d.readList.size();
}
