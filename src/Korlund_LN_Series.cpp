// The driver object, the set-up entry points, the communication cycle and the
// judging of replies.
#include "driver.h"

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

// ---------------------------------------------------------------- set-up

void SetComInfo(ComInfo *info)
{
    if (info) {
        info->resetWord1 = 0;
        info->resetWord2 = 0;
    }
    PLC_driver.comInfo = info;
}

void RegistCallBackFuncIntf(LN_FinishCallback callback, int word)
{
    PLC_driver.finishCallback = callback;
    PLC_driver.callbackWord = word;
}

void FlashLocalRegister(int word1, int word2, int word3)
{
    PLC_driver.flashWord1 = word1;
    PLC_driver.flashWord2 = word2;
    PLC_driver.flashWord3 = word3;
}

// Locked like every other list builder, so that a host calling it while the
// cycle runs cannot race on the list.
int AddListReadVar(RW_VAR *var)
{
    if (!var)
        return 0;
    LockGuard lock(PLC_driver.listMutex);
    PLC_driver.readList.append(*var);
    return PLC_driver.readList.size();
}

int AddListWriteVar(RW_VAR *var)
{
    if (!var)
        return 0;
    LockGuard lock(PLC_driver.listMutex);
    if (PLC_driver.writeList.size() < kListCapacity)
        PLC_driver.writeList.append(*var);
    return PLC_driver.writeList.size();
}

// ---------------------------------------------------------------- judging replies

int CheckGetData(QByteArray *reply, int length)
{
    const Protocol &head = PLC_driver.sendQueue.first();
    if (head.var.station == 0 && length == 0)
        return ReplyWithoutData;  // a broadcast is answered by silence
    if (length < 2 || length > reply->size())
        return ReplyBad;
    const quint16 crc = ModbusCrc16(reply->constData(), length - 2);
    if (static_cast<quint8>(reply->at(length - 2)) != (crc & 0xFF)
        || static_cast<quint8>(reply->at(length - 1)) != (crc >> 8))
        return ReplyBad;
    if (head.var.rwMode == 0)
        return ReplyWithData;
    if (head.var.rwMode == 1)
        return ReplyWithoutData;
    return ReplyBad;
}

int DealDataOfLocalArea(QByteArray *reply, int length)
{
    const Protocol &head = PLC_driver.sendQueue.first();
    const int type = head.var.requestType;
    const int expected = head.replyLength;
    if (length == 0 && expected != 0)
        return GetDriverReturnValue(type, LN_OUTCOME_NO_REPLY);
    if (expected != length && expected != -1)
        return GetDriverReturnValue(type, LN_OUTCOME_WRONG_LENGTH);
    const int check = CheckGetData(reply, length);
    if (check == ReplyBad)
        return GetDriverReturnValue(type, LN_OUTCOME_CHECK_FAILED);
    if (check == ReplyWithData) {
        LockGuard lock(PLC_driver.localMutex);
        SaveToLocalDataErea(reply);
    }
    return GetDriverReturnValue(type, LN_OUTCOME_GOOD);
}

// ---------------------------------------------------------------- the cycle

namespace {

bool HasOtherEntryOfRequest(const QList<RW_VAR> &list, const RW_VAR &head)
{
    for (int i = 1; i < list.size(); ++i) {
        if (list.at(i).requestType == head.requestType && list.at(i).requestId == head.requestId)
            return true;
    }
    return false;
}

// Calls the host back for the head entry unless more pieces of its request wait.
void NotifyIfLastPiece(QList<RW_VAR> &list, int status)
{
    const RW_VAR &head = list.first();
    if (HasOtherEntryOfRequest(list, head))
        return;
    if (PLC_driver.finishCallback) {
        const int context = PLC_driver.comInfo ? PLC_driver.comInfo->callbackContext : 0;
        PLC_driver.finishCallback(context, head.requestType, head.requestId, status);
    }
}

void RemoveFinishedHead(QList<RW_VAR> &list)
{
    PLC_driver.currentVar = list.first();
    list.removeFirst();
}

// An entry no frame can be built for would stay at the head for ever: drop it
// and tell the host its request never went out.
void DropUnsendable(QList<RW_VAR> &list, bool notify)
{
    if (notify)
        NotifyIfLastPiece(list, StatusGivenUp);
    list.removeFirst();
}

typedef void (*Builder)(RW_VAR *);

// Builds a frame for the head of `list`, dropping heads that yield none.
bool QueueFromHead(QList<RW_VAR> &list, Builder build, bool notify)
{
    while (!list.isEmpty()) {
        build(&list.first());
        if (!PLC_driver.sendQueue.isEmpty())
            return true;
        DropUnsendable(list, notify);
    }
    return false;
}

void ChooseRequest()
{
    Korlund_LN_Series &d = PLC_driver;
    if (d.writeBurst < kBurstLimit && QueueFromHead(d.writeList, WriteRegister, true)) {
        d.currentKind = KindWrite;
        ++d.writeBurst;
        return;
    }
    if (d.onceBurst < kBurstLimit && QueueFromHead(d.onceList, ReadRegister, true)) {
        d.currentKind = KindOnceRead;
        ++d.onceBurst;
        return;
    }
    d.onceBurst = 0;
    d.writeBurst = 0;
    if (QueueFromHead(d.readList, ReadRegister, false)) {
        d.currentKind = KindCyclicRead;
        return;
    }
    d.comInfo->scanComplete = 1;
}

void FinishRequest()
{
    Korlund_LN_Series &d = PLC_driver;
    switch (d.currentKind) {
    case KindWrite:
        if (!d.writeList.isEmpty()) {
            quiryReadFinish(d.writeList);
            RemoveFinishedHead(d.writeList);
        }
        break;
    case KindOnceRead:
        if (!d.onceList.isEmpty()) {
            quiryReadFinish(d.onceList);
            RemoveFinishedHead(d.onceList);
        }
        break;
    case KindCyclicRead:
        if (!d.readList.isEmpty())
            d.readList.move(0, d.readList.size() - 1);
        break;
    default:
        break;
    }
}

// roundCount and scanComplete are also reset by a rebuild on a host thread;
// both are touched only under listMutex.
void CountFinishedRequest()
{
    Korlund_LN_Series &d = PLC_driver;
    if (d.comInfo->scanComplete != 0)
        return;
    if (++d.roundCount > d.readList.size()) {
        d.roundCount = 0;
        d.comInfo->scanComplete = 1;
    }
}

int OnGoodReply()
{
    Korlund_LN_Series &d = PLC_driver;
    ComInfo *info = d.comInfo;
    SetLinkDown(false);
    d.sendQueue.removeFirst();
    if (++info->framesDone < info->framesExpected)
        return 1;
    info->failCount = 0;
    LockGuard lock(d.listMutex);
    CountFinishedRequest();
    FinishRequest();
    return 1;
}

int OnBadReply(int code)
{
    Korlund_LN_Series &d = PLC_driver;
    ComInfo *info = d.comInfo;
    const bool givenUp = ++info->failCount > info->retryLimit;
    if (givenUp) {
        info->failCount = 0;
        d.sendQueue.clear();
        SetLinkDown(true);
    }
    LockGuard lock(d.listMutex);
    d.roundCount = 0;
    info->scanComplete = 0;
    if (!givenUp)
        return 0;  // the frame stays on the line and is sent again
    FinishRequest();
    return code;
}

} // namespace

void quiryReadFinish(QList<RW_VAR> &list)
{
    NotifyIfLastPiece(list, LinkIsDown() ? StatusGivenUp : StatusCompleted);
}

Protocol *ComCommunication()
{
    Korlund_LN_Series &d = PLC_driver;
    if (!d.comInfo)
        return 0;
    if (d.sendQueue.isEmpty()) {
        LockGuard lock(d.listMutex);
        ChooseRequest();
    }
    return d.sendQueue.isEmpty() ? 0 : &d.sendQueue.first();
}

int DataCom(QByteArray *reply)
{
    Korlund_LN_Series &d = PLC_driver;
    if (!d.comInfo || d.sendQueue.isEmpty())
        return 0;
    QByteArray none;
    QByteArray *received = reply ? reply : &none;
    const int code = DealDataOfLocalArea(received, received->size());
    return code == 1 ? OnGoodReply() : OnBadReply(code);
}
