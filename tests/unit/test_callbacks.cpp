// The completion callback runs with no driver lock held, so a host may do the
// natural thing in it: queue the next write or a one-shot read, read the
// mirror, rebuild the read list.
#include "cycle.h"
#include "driver_common.h"
#include "fixture.h"
#include "responder.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// One callback as it arrived, with the state of both driver locks sampled while the callback was
// still running; sampled after it returned, they would prove nothing.
struct Observed
{
    CallbackRecord call;
    bool listLockFree;
    bool mirrorLockFree;
    std::thread::id thread;
    int insideCall;  // which cycle call was running: 1 ComCommunication, 2 DataCom
};

// Globals, because the callback is a plain function with no context of its own. They outlive a
// test, so the test that reads `observed` clears it first.
std::vector<Observed> observed;
int insideCall = 0;

// Tries the lock without waiting, so a lock that is taken comes back as false instead of hanging
// the test.
bool LockIsFree(QMutex &mutex)
{
    if (!mutex.tryLock())
        return false;
    mutex.unlock();
    return true;
}

void ObserveCallback(int context, int type, int id, int status)
{
    // Braced initialisers run left to right, so the list lock is probed and released before the
    // mirror lock is tried.
    observed.push_back(Observed{ { context, type, id, status }, LockIsFree(PLC_driver.listMutex),
                                 LockIsFree(PLC_driver.localMutex), std::this_thread::get_id(), insideCall });
}

// Each completion queues the next write and a one-shot read, reads the mirror
// and replans: every entry point that takes a driver lock.
int chainLeft = 0;
// Only completed writes of type 0, the type SetRegisterData calls report, carry the chain on; its
// own one-shot reads come back as type 9 and stop at the check. The mirror read comes before that
// check, so every callback makes it. From 20, the first completion queues the value 19, the
// twentieth queues 0, and the next finds nothing left.
void ChainCallback(int, int type, int, int status)
{
    QString v("V");
    QByteArray values;
    EXPECT_EQ(GetRegisterData(&v, 0, 1, &values, 4), 1);
    if (type != 0 || status != LN_STATUS_COMPLETED || chainLeft <= 0)
        return;
    --chainLeft;
    // Low byte first. The counter is at most 199 here, so it fits in one byte.
    QByteArray next = Bytes({ chainLeft, 0 });
    EXPECT_GT(SetRegisterData(&v, 20, 1, &next, 1), 0);
    RW_VAR once = Var("AQ", chainLeft % 8, 1);
    once.requestType = 9;
    once.requestId = chainLeft;
    EXPECT_GT(AddListOnceReadVar(&once), 0);
    QList<Keyboard> keys;
    // The length moves through 4, 5 and 6, so successive replans ask for different blocks.
    keys << Key("V", 0, 4 + chainLeft % 3);
    EXPECT_EQ(ReCreatReadVarList(keys), 1);
}

class CallbackTest : public DriverTest
{
protected:
    Responder plc;

    // Takes the list lock because a host thread may be appending at the same moment.
    static bool WritesDrained()
    {
        LockGuard lock(PLC_driver.listMutex);
        return PLC_driver.writeList.isEmpty();
    }

    // One request and its answer. Returns -1 when there is no frame to send, otherwise what
    // DataCom returned; `insideCall` is set around each driver call so that a callback can tell
    // which one it came from.
    int Exchange()
    {
        insideCall = 1;
        Protocol *p = ComCommunication();
        insideCall = 0;
        if (!p)
            return -1;
        QByteArray reply = plc.Answer(p->frame);
        insideCall = 2;
        const int r = DataCom(&reply);
        insideCall = 0;
        return r;
    }
};

} // namespace

TEST_F(CallbackTest, CallbacksComeInOrderOnTheCycleThreadWithNoLockHeld)
{
    observed.clear();
    RegistCallBackFuncIntf(&ObserveCallback, 0);
    RW_VAR unsendable = Var("X", 0, 1);  // no write frame for X: dropped in ComCommunication
    unsendable.rwMode = 1;
    unsendable.requestType = 5;
    unsendable.requestId = 1;
    AddListWriteVar(&unsendable);
    QString v("V");
    QByteArray values = Bytes({ 1, 0 });
    SetRegisterData(&v, 0, 1, &values, 1);
    SetRegisterData(&v, 1, 1, &values, 1);

    while (Exchange() != -1) {
    }
    // Must stop the test on a mismatch: the loop below indexes three-element arrays by this size.
    ASSERT_EQ(observed.size(), 3u);
    const int types[] = { 5, 0, 0 };
    const int ids[] = { 1, 0, 1 };
    const int statuses[] = { LN_STATUS_GIVEN_UP, LN_STATUS_COMPLETED, LN_STATUS_COMPLETED };
    const int calls[] = { 1, 2, 2 };
    for (size_t i = 0; i < observed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(observed[i].call.requestType, types[i]);
        EXPECT_EQ(observed[i].call.requestId, ids[i]);
        EXPECT_EQ(observed[i].call.status, statuses[i]);
        EXPECT_EQ(observed[i].insideCall, calls[i]) << "before the call returns";
        EXPECT_TRUE(observed[i].listLockFree);
        EXPECT_TRUE(observed[i].mirrorLockFree);
        EXPECT_EQ(observed[i].thread, std::this_thread::get_id());
    }
}

TEST_F(CallbackTest, ACallbackMayCallTheDriverBack)
{
    RegistCallBackFuncIntf(&ChainCallback, 0);
    chainLeft = 20;
    QString v("V");
    // 99 differs from the chain's last value, so a final 0 can only come from the chained writes.
    QByteArray first = Bytes({ 99, 0 });
    ASSERT_GT(SetRegisterData(&v, 20, 1, &first, 1), 0);
    int exchanges = 0;
    while (Exchange() != -1 && ++exchanges < 1000) {
        // Replanning gives the cycle blocks to read, so the loop can't count on running out of
        // frames; it ends once the chain and both request lists are empty, or at the cap.
        if (chainLeft == 0 && PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty())
            break;
    }
    EXPECT_EQ(chainLeft, 0);
    EXPECT_EQ(plc.registers[0x0200 + 20], 0) << "the last write of the chain reached the controller";
}

// The same, while host threads write and replan: a deadlock shows as a timeout,
// a race under ThreadSanitizer.
TEST_F(CallbackTest, ACallbackMayCallTheDriverBackWhileHostThreadsRun)
{
    RegistCallBackFuncIntf(&ChainCallback, 0);
    // A plain int is enough, since callbacks run on the cycle thread. The host's M writes are type
    // 0 too, so their completions also use up the chain.
    chainLeft = 200;
    RW_VAR block = Var("V", 0, 4);
    AddListReadVar(&block);
    std::atomic<bool> hostsDone(false);
    // The cycle runs off the test thread, which is left free to time the wait.
    auto run = std::async(std::launch::async, [&] {
        std::thread host([&] {
            QString m("M");
            QList<Keyboard> keys;
            keys << Key("V", 0, 8) << Key("M", 0, 16);
            for (int i = 0; i < 200; ++i) {
                QByteArray bit = Bytes({ i & 1 });
                SetRegisterData(&m, i % 16, 1, &bit, 1);
                ReCreatReadVarList(keys);
                std::this_thread::yield();
            }
            hostsDone = true;
        });
        QString v("V");
        QByteArray first = Bytes({ 1, 0 });
        SetRegisterData(&v, 20, 1, &first, 1);
        // The drain check comes last: while the host runs or the chain has links left, an empty
        // list may fill again.
        while (!hostsDone || chainLeft > 0 || !WritesDrained()) {
            Protocol *p = ComCommunication();
            if (!p)
                continue;
            QByteArray reply = plc.Answer(p->frame);
            DataCom(&reply);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        host.join();
    });
    // A ready future also makes the task's last change to `chainLeft` visible to the check below.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
    EXPECT_EQ(chainLeft, 0);
}
