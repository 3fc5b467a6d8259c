// What the driver's sources share: the driver object (driver_object.h) and
// the internal functions of each subsystem. Not installed; unit tests include it.
#ifndef LN_DRIVER_H
#define LN_DRIVER_H

#include "Korlund_LN_Series.h"
#include "area_map.h"
#include "driver_object.h"

// Modbus limits on what one request can carry.
const int kMaxReadRegisters = 125;   // function 0x03
const int kMaxReadCoilBytes = 250;   // function 0x01: 2000 coils
const int kMaxWriteRegisters = 123;  // function 0x10: the byte count is one byte
const int kMaxWireAddress = 0xFFFF;

const int kListCapacity = 1024;      // writeList and onceList; checked by ListRoom alone
const int kBurstLimit = 5;           // writes, or one-shot reads, in a row

enum RequestKind { KindCyclicRead = 0, KindWrite = 1, KindOnceRead = 2, KindNone = 100 };
enum FinishStatus { StatusCompleted = 1, StatusGivenUp = 2 };
enum ReplyCheck { ReplyBad = 0, ReplyWithData = 1, ReplyWithoutData = 2 };  // CheckGetData

// QMutex is not instrumented for ThreadSanitizer: tell it where the locks are.
#if defined(__SANITIZE_THREAD__)
#define LN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LN_TSAN 1
#endif
#endif
#if defined(LN_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

class LockGuard
{
public:
    explicit LockGuard(QMutex &mutex) : mutex_(mutex)
    {
        mutex_.lock();
#if defined(LN_TSAN)
        __tsan_acquire(&mutex_);
#endif
    }
    ~LockGuard()
    {
#if defined(LN_TSAN)
        __tsan_release(&mutex_);
#endif
        mutex_.unlock();
    }

private:
    LockGuard(const LockGuard &);
    LockGuard &operator=(const LockGuard &);
    QMutex &mutex_;
};

// linkDown is written by the cycle and read by host threads without a lock.
inline bool LinkIsDown() { return __atomic_load_n(&PLC_driver.linkDown, __ATOMIC_RELAXED); }
inline void SetLinkDown(bool down) { __atomic_store_n(&PLC_driver.linkDown, down, __ATOMIC_RELAXED); }

// A maxBlockLength below 1 would divide by zero; the smallest sound block is 1.
inline int BlockLength(const ComInfo *info) { return info->maxBlockLength < 1 ? 1 : info->maxBlockLength; }

// --- Set-up (setup.cpp) ---
void StoreComInfo(ComInfo *info);
void StoreCallback(LN_FinishCallback callback, int word);
void StoreFlashWords(int word1, int word2, int word3);

// --- The request lists (request_lists.cpp): every append, and the bound ---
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

// --- The cycle (cycle.cpp) ---
Protocol *NextRequest();
int TakeReply(QByteArray &reply);
void quiryReadFinish(QList<RW_VAR> &list);
// Calls the host for every completion noted since the last delivery, in order.
// Only from the cycle's thread, with no driver lock held.
void DeliverFinishNotes();

// --- Judging replies (reply_check.cpp) ---
int DealDataOfLocalArea(QByteArray *reply, int length);
int CheckGetData(QByteArray *reply, int length);

// --- Request building (request_building.cpp, crc16.cpp) ---
quint16 ModbusCrc16(const char *data, int size);
void ReadRegister(RW_VAR *var);
void ReadBool(RW_VAR *var);
void ReadAnalog(RW_VAR *var);
void WriteRegister(RW_VAR *var);
void WriteBool(RW_VAR *var);
void WriteAnalog(RW_VAR *var);

// --- Read planning (read_planning.cpp) ---
int PlanReadList(const QList<Keyboard> &variables);
int QueueOnceRead(RW_VAR &var);

// --- Mirror (mirror.cpp) ---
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

// --- Address entry (address_entry.cpp) ---
int AddressValue(const QString &text);
QString CheckAddressText(const QString &area, const QString &text, int *value, int extent, int language, int kind);
QString MakeAddressCopies(const QString &area, int source, int copies, int step, QStringList &texts,
                          QVector<int> &numbers, int language);
int fn_checkAddrType(QString &message, QString area, int language, int kind);
int Dec_MultiCopy(QStringList &texts, QVector<int> &numbers, int source, int total, int step, int largest,
                  QString largestText);

#endif
