// Request building (request_building.cpp): one list entry becomes one frame
// at the end of sendQueue, or none when the protocol cannot carry it.
#ifndef LN_REQUEST_BUILDING_H
#define LN_REQUEST_BUILDING_H

#include "Korlund_LN_Series.h"

void ReadRegister(RW_VAR *var);
void ReadBool(RW_VAR *var);
void ReadAnalog(RW_VAR *var);
void WriteRegister(RW_VAR *var);
void WriteBool(RW_VAR *var);
void WriteAnalog(RW_VAR *var);

#endif
