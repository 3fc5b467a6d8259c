// The communication cycle: which request goes on the line next, what a reply
// does to the lists and counters, and the completions owed to the host.
#include "cycle.h"

#include "driver_common.h"
#include "mirror.h"
#include "reply_check.h"
#include "request_building.h"

namespace {

quint64 IdentityKey(const RW_VAR &var)
{
    return (static_cast<quint64>(static_cast<quint32>(var.requestType)) << 32)
         | static_cast<quint32>(var.requestId);
}

bool HasOtherEntryOfRequest(const QList<RW_VAR> &list, const RW_VAR &head)
{
    for (int i = 1; i < list.size(); ++i) {
        if (list.at(i).requestType == head.requestType && list.at(i).requestId == head.requestId)
            return true;
    }
    return false;
}

QSet<quint64> &GivenUpSetOf(const QList<RW_VAR> &list)
{
    Korlund_LN_Series &d = PLC_driver;
    return &list == &d.writeList ? d.givenUpWrites : d.givenUpOnceReads;
}

// Notes the host's completion for the head entry unless more pieces of its
// request wait. A request reports success only if none of its pieces was
// given up. Each path makes one allocation, first, so a failure changes nothing.
void NoteIfLastPiece(QList<RW_VAR> &list, int status)
{
    Korlund_LN_Series &d = PLC_driver;
    const RW_VAR &head = list.first();
    QSet<quint64> &givenUp = GivenUpSetOf(list);
    const quint64 key = IdentityKey(head);
    if (HasOtherEntryOfRequest(list, head)) {
        if (status == LN_STATUS_GIVEN_UP)
            givenUp.insert(key);
        return;
    }
    const bool anyPieceLost = givenUp.contains(key);
    if (d.finishCallback) {
        FinishNote note;
        note.context = d.comInfo ? d.comInfo->callbackContext : 0;
        note.requestType = head.requestType;
        note.requestId = head.requestId;
        note.status = anyPieceLost ? LN_STATUS_GIVEN_UP : status;
        d.pendingNotes.append(note);
    }
    givenUp.remove(key);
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
        NoteIfLastPiece(list, LN_STATUS_GIVEN_UP);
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

// While the link is up the host sees a write's value as soon as it goes on the
// line, even one no frame is built for. listMutex is held; localMutex is taken
// inside, in the one order both are ever held.
void BuildWrite(RW_VAR *var)
{
    WriteRegister(var);
    if (!LinkIsDown())
        WriteDataToLocal(var);
}

void ChooseRequest()
{
    Korlund_LN_Series &d = PLC_driver;
    if (d.writeBurst < kBurstLimit && QueueFromHead(d.writeList, BuildWrite, true)) {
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
        return LN_DATACOM_GOOD;
    info->failCount = 0;
    LockGuard lock(d.listMutex);
    CountFinishedRequest();
    FinishRequest();
    return LN_DATACOM_GOOD;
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
        return LN_DATACOM_RETRY;  // the frame stays on the line and is sent again
    FinishRequest();
    return code;
}

} // namespace

void quiryReadFinish(QList<RW_VAR> &list)
{
    NoteIfLastPiece(list, LinkIsDown() ? LN_STATUS_GIVEN_UP : LN_STATUS_COMPLETED);
}

void DeliverFinishNotes()
{
    Korlund_LN_Series &d = PLC_driver;
    // Taken off one at a time: a callback that re-enters the driver, or
    // throws, never sees a completion twice.
    while (!d.pendingNotes.isEmpty()) {
        const FinishNote note = d.pendingNotes.takeFirst();
        if (d.finishCallback)
            d.finishCallback(note.context, note.requestType, note.requestId, note.status);
    }
}

Protocol *NextRequest()
{
    Korlund_LN_Series &d = PLC_driver;
    if (d.sendQueue.isEmpty()) {
        LockGuard lock(d.listMutex);
        try {
            ChooseRequest();
        } catch (...) {
            // A frame queued before the failure would go out under a stale
            // currentKind: drop it, the head is chosen again next time.
            d.sendQueue.clear();
            throw;
        }
    }
    return d.sendQueue.isEmpty() ? 0 : &d.sendQueue.first();
}

int TakeReply(QByteArray &reply)
{
    const int code = DealDataOfLocalArea(&reply, reply.size());
    return code == LN_DATACOM_GOOD ? OnGoodReply() : OnBadReply(code);
}
