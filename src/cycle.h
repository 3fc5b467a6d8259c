// The communication cycle (cycle.cpp): the next request, the reply's effect on
// the lists, and the completions owed to the host.
#ifndef LN_CYCLE_H
#define LN_CYCLE_H

#include "Korlund_LN_Series.h"

#include <QByteArray>
#include <QList>

const int kBurstLimit = 5;  // writes, or one-shot reads, in a row

// Which list the request on the line came from (currentKind).
enum RequestKind { KindCyclicRead = 0, KindWrite = 1, KindOnceRead = 2, KindNone = 100 };

Protocol *NextRequest();
int TakeReply(QByteArray &reply);
void quiryReadFinish(QList<RW_VAR> &list);
// Calls the host for every completion noted since the last delivery, in order.
// Only from the cycle's thread, with no driver lock held.
void DeliverFinishNotes();

#endif
