// The exported driver object: class Korlund_LN_Series and PLC_driver. Its
// fields are a binary interface, so each one's place is proved below for the
// 32-bit target and for 64-bit builds; new fields go after the last one.
#ifndef LN_DRIVER_OBJECT_H
#define LN_DRIVER_OBJECT_H

#include "Korlund_LN_Series.h"

#include <QAtomicInt>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <stddef.h>

// One completion the cycle owes the host, delivered once no driver lock is held.
struct FinishNote
{
    int context;
    int requestType;
    int requestId;
    int status;
};

class Korlund_LN_Series
{
public:
    Korlund_LN_Series();
    ~Korlund_LN_Series();

    int flashWord1;
    int flashWord2;
    int flashWord3;
    ComInfo *comInfo;
    QList<RW_VAR> readList;
    QList<RW_VAR> writeList;
    QList<RW_VAR> onceList;
    QList<RW_VAR> spareList;  // never used: it holds the place of the fields after it
    QList<Protocol> sendQueue;
    QList<EXTENDVAR> extendList;
    LN_FinishCallback finishCallback;
    int callbackWord;
    QMutex listMutex;
    QMutex localMutex;
    RW_VAR currentVar;
    int currentKind;
    int writeBurst;
    int onceBurst;
    int roundCount;
    bool linkDown;

    // The mirror of one controller.
    unsigned char localX[128];
    unsigned char localY[128];
    unsigned char localM[1536];
    unsigned char localSM[32];
    unsigned char localS[256];
    unsigned char localT[128];
    unsigned char localC[32];
    unsigned short localAI[256];
    unsigned short localAQ[256];
    unsigned short localV[14848];
    unsigned short localTCV[1024];
    unsigned short localCCV[256];
    unsigned short localSV[256];

    // Added by the implementation, after every interface field.
    QHash<quint64, int> extendIndex;  // (station, area, address) -> position in extendList
    QAtomicInt writeRequestCount;     // requestId of the next SetRegisterData call
    // Touched by the cycle's thread only: completions waiting for the lock to
    // be released, and the host requests of which a piece was given up while
    // others still wait, so that their callback cannot report success.
    QList<FinishNote> pendingNotes;
    QSet<quint64> givenUpWrites;
    QSet<quint64> givenUpOnceReads;

private:
    Korlund_LN_Series(const Korlund_LN_Series &);
    Korlund_LN_Series &operator=(const Korlund_LN_Series &);
};

extern "C" LN_EXPORT Korlund_LN_Series PLC_driver;

// Byte offsets: 32-bit pointers (armhf), then 64-bit pointers (amd64).
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#define LN_OBJECT_AT(field, ilp32, lp64) \
    static_assert(offsetof(Korlund_LN_Series, field) == (ilp32), "Korlund_LN_Series: " #field " at " #ilp32)
#define LN_OBJECT_SIZE(ilp32, lp64) static_assert(sizeof(Korlund_LN_Series) == (ilp32), "Korlund_LN_Series size")
#elif defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
#define LN_OBJECT_AT(field, ilp32, lp64) \
    static_assert(offsetof(Korlund_LN_Series, field) == (lp64), "Korlund_LN_Series: " #field " at " #lp64)
#define LN_OBJECT_SIZE(ilp32, lp64) static_assert(sizeof(Korlund_LN_Series) == (lp64), "Korlund_LN_Series size")
#else
#error "the driver object's layout is known for 32-bit and 64-bit pointers only"
#endif

LN_OBJECT_AT(flashWord1, 0, 0);
LN_OBJECT_AT(flashWord2, 4, 4);
LN_OBJECT_AT(flashWord3, 8, 8);
LN_OBJECT_AT(comInfo, 12, 16);
LN_OBJECT_AT(readList, 16, 24);
LN_OBJECT_AT(writeList, 20, 32);
LN_OBJECT_AT(onceList, 24, 40);
LN_OBJECT_AT(spareList, 28, 48);
LN_OBJECT_AT(sendQueue, 32, 56);
LN_OBJECT_AT(extendList, 36, 64);
LN_OBJECT_AT(finishCallback, 40, 72);
LN_OBJECT_AT(callbackWord, 44, 80);
LN_OBJECT_AT(listMutex, 48, 88);
LN_OBJECT_AT(localMutex, 52, 96);
LN_OBJECT_AT(currentVar, 56, 104);
LN_OBJECT_AT(currentKind, 116, 176);
LN_OBJECT_AT(writeBurst, 120, 180);
LN_OBJECT_AT(onceBurst, 124, 184);
LN_OBJECT_AT(roundCount, 128, 188);
LN_OBJECT_AT(linkDown, 132, 192);
LN_OBJECT_AT(localX, 133, 193);
LN_OBJECT_AT(localY, 261, 321);
LN_OBJECT_AT(localM, 389, 449);
LN_OBJECT_AT(localSM, 1925, 1985);
LN_OBJECT_AT(localS, 1957, 2017);
LN_OBJECT_AT(localT, 2213, 2273);
LN_OBJECT_AT(localC, 2341, 2401);
LN_OBJECT_AT(localAI, 2374, 2434);  // one byte of padding before the registers
LN_OBJECT_AT(localAQ, 2886, 2946);
LN_OBJECT_AT(localV, 3398, 3458);
LN_OBJECT_AT(localTCV, 33094, 33154);
LN_OBJECT_AT(localCCV, 35142, 35202);
LN_OBJECT_AT(localSV, 35654, 35714);
LN_OBJECT_AT(extendIndex, 36168, 36232);
LN_OBJECT_AT(writeRequestCount, 36172, 36240);
LN_OBJECT_AT(pendingNotes, 36176, 36248);
LN_OBJECT_AT(givenUpWrites, 36180, 36256);
LN_OBJECT_AT(givenUpOnceReads, 36184, 36264);
LN_OBJECT_SIZE(36188, 36272);

#undef LN_OBJECT_AT
#undef LN_OBJECT_SIZE

#endif
