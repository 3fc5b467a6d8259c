// The request lists (request_lists.cpp): every append, and the bound.
#ifndef LN_REQUEST_LISTS_H
#define LN_REQUEST_LISTS_H

#include "Korlund_LN_Series.h"

#include <QList>

const int kListCapacity = LN_LIST_CAPACITY;  // writeList and onceList; checked by ListRoom alone

// Both refuse, with 0, a record whose station no frame can name: it would go
// out as the station of its low 8 bits, 256 as a broadcast.
int AppendReadBlock(const RW_VAR &var);
int AppendWriteRecord(const RW_VAR &var);
// Entries writeList or onceList can still take. The caller holds listMutex.
int ListRoom(const QList<RW_VAR> &list);
// Appends every item, or none when they do not all fit. The caller holds
// listMutex. Nothing is left half appended if memory runs out.
bool AppendAllIfRoom(QList<RW_VAR> &list, const QList<RW_VAR> &items);
// Swaps `planned` in as the cyclic list; restartRound also restarts the
// round count toward scanComplete. Takes listMutex.
int ReplaceReadList(QList<RW_VAR> &planned, bool restartRound);

#endif
