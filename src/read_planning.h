// Read planning (read_planning.cpp): the cyclic list of block reads from the
// host's variables, and one-shot reads.
#ifndef LN_READ_PLANNING_H
#define LN_READ_PLANNING_H

#include "Korlund_LN_Series.h"

#include <QList>

int PlanReadList(const QList<Keyboard> &variables);
int QueueOnceRead(RW_VAR &var);

#endif
