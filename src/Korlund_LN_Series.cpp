// The driver object and the fourteen entry points. Each entry point is a thin
// wrapper: it checks its pointers and the set-up, calls the internal function
// named for its work and turns any exception into its neutral result, because
// an exception unwinding into a C host is undefined behaviour. The internal
// functions leave the lists and the mirror whole when they throw.
#include "address_entry.h"

#include "cycle.h"
#include "driver_object.h"
#include "mirror.h"
#include "read_planning.h"
#include "request_lists.h"
#include "setup.h"

#include <string.h>

Korlund_LN_Series PLC_driver;

Korlund_LN_Series::Korlund_LN_Series()
    : listMutex(QMutex::NonRecursive),
      localMutex(QMutex::NonRecursive),
      currentKind(KindNone),
      writeBurst(0),
      onceBurst(0),
      roundCount(0),
      linkDown(false),
      writeRequestCount(0)
{
    memset(localX, 0, sizeof localX);
    memset(localY, 0, sizeof localY);
    memset(localM, 0, sizeof localM);
    memset(localSM, 0, sizeof localSM);
    memset(localS, 0, sizeof localS);
    memset(localT, 0, sizeof localT);
    memset(localC, 0, sizeof localC);
    memset(localAI, 0, sizeof localAI);
    memset(localAQ, 0, sizeof localAQ);
    memset(localV, 0, sizeof localV);
    memset(localTCV, 0, sizeof localTCV);
    memset(localCCV, 0, sizeof localCCV);
    memset(localSV, 0, sizeof localSV);
    currentVar = RW_VAR();
}

Korlund_LN_Series::~Korlund_LN_Series()
{
}

namespace {

template <typename Result, typename Work>
Result Guarded(Result neutral, Work work)
{
    try {
        return work();
    } catch (...) {
        return neutral;
    }
}

bool SetUp() { return PLC_driver.comInfo != 0; }

// Completions are owed to the host whatever the cycle's call returns.
void DeliverOwedCompletions()
{
    try {
        DeliverFinishNotes();
    } catch (...) {
        // A callback that throws loses only its own notification.
    }
}

} // namespace

// ---------------------------------------------------------------- set-up

void SetComInfo(ComInfo *info)
{
    try {
        StoreComInfo(info);
    } catch (...) {
    }
}

void RegistCallBackFuncIntf(LN_FinishCallback callback, int word)
{
    try {
        StoreCallback(callback, word);
    } catch (...) {
    }
}

void FlashLocalRegister(int word1, int word2, int word3)
{
    try {
        StoreFlashWords(word1, word2, word3);
    } catch (...) {
    }
}

int AddListReadVar(RW_VAR *var)
{
    if (!var)
        return 0;
    return Guarded(0, [var] { return AppendReadBlock(*var); });
}

int AddListWriteVar(RW_VAR *var)
{
    if (!var)
        return 0;
    return Guarded(0, [var] { return AppendWriteRecord(*var); });
}

// ---------------------------------------------------------------- planning

int ReCreatReadVarList(QList<Keyboard> &variables)
{
    if (!SetUp())
        return 0;
    return Guarded(0, [&variables] { return PlanReadList(variables); });
}

int AddListOnceReadVar(RW_VAR *var)
{
    if (!var || !SetUp())
        return 0;
    return Guarded(0, [var] { return QueueOnceRead(*var); });
}

// ---------------------------------------------------------------- the cycle

Protocol *ComCommunication()
{
    if (!SetUp())
        return 0;
    Protocol *next = Guarded<Protocol *>(0, [] { return NextRequest(); });
    DeliverOwedCompletions();
    return next;
}

int DataCom(QByteArray *reply)
{
    if (!SetUp() || PLC_driver.sendQueue.isEmpty())
        return 0;
    QByteArray none;
    QByteArray &received = reply ? *reply : none;
    const int result = Guarded(0, [&received] { return TakeReply(received); });
    DeliverOwedCompletions();
    return result;
}

// ---------------------------------------------------------------- the mirror

int GetRegisterData(QString *area, int address, int station, QByteArray *values, int count)
{
    if (!area || !values || address < 0 || !SetUp())
        return 0;
    return Guarded(0, [=] { return ReadMirror(*area, address, station, *values, count); });
}

int SetRegisterData(QString *area, int address, int station, QByteArray *values, int count)
{
    if (!area || !values || address < 0 || !SetUp())
        return 0;
    return Guarded(0, [=] { return WriteHostValues(*area, address, station, *values, count); });
}

// ---------------------------------------------------------------- the editor

// -1, as for a text that is not a number: 0 is a valid address.
int AddrStringToInt(QString, QString text)
{
    return Guarded(-1, [&text] { return AddressValue(text); });
}

QString CheckAddrCorrect(QString area, QString text, int *value, int extent, int language, int kind)
{
    return Guarded(QString(), [&] { return CheckAddressText(area, text, value, extent, language, kind); });
}

QString AddrMutilCopy(QString area, int source, int copies, int step, QStringList &texts,
                      QVector<int> &numbers, int language)
{
    try {
        return MakeAddressCopies(area, source, copies, step, texts, numbers, language);
    } catch (...) {
        // A run too long to hold yields nothing rather than part of a run.
        texts.clear();
        numbers = QVector<int>();
        return QString();
    }
}
