// Turns the host's variables into the cyclic list of block reads, and queues one-shot reads.
#include "driver.h"

// Placeholder: built with the read-list planner.
int ReCreatReadVarList(QList<Keyboard> &)
{
    return 0;
}

int AddListOnceReadVar(RW_VAR *)
{
    return 0;
}
