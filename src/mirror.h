// The mirror of the controller's memory (mirror.cpp): stores from replies,
// host reads and writes, and the bit and word primitives.
#ifndef LN_MIRROR_H
#define LN_MIRROR_H

#include "Korlund_LN_Series.h"
#include "area_map/area_map.h"

#include <QByteArray>
#include <QString>

int ReadMirror(const QString &area, int address, int station, QByteArray &values, int count);
int WriteHostValues(const QString &area, int address, int station, const QByteArray &values, int count);
void SetBitToUC(int start, unsigned char *array, QByteArray *values, int count);
void SetWordToUS(int start, unsigned short *array, QByteArray *values, int count);
void GetBitFromUC(QByteArray &output, unsigned char *array, int start, int count);
void GetWordFromUS(QByteArray &output, unsigned short *array, int start, int count);
// The Save primitives store the reply to the head of sendQueue and drop any
// data that would land beyond `capacity` bytes (bits) or registers (words).
void SaveBitToUC(QByteArray *reply, unsigned char *array, int capacityBytes);
void SaveWordToUS(QByteArray *reply, unsigned short *array, int capacityRegisters);
void SaveToLocalDataErea(QByteArray *reply);
void WriteDataToLocal(RW_VAR *var);
// Position in extendList of the record for (station, area, address), created when missing.
int FindOrCreateExtend(int station, const AreaInfo &area, int address);

#endif
