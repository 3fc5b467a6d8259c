// No exception may unwind into a C host. Memory that runs out at any
// allocation inside an entry point gives the entry point's neutral result
// and leaves the lists and the mirror whole.
#include "fixture.h"
#include "responder.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// Allocation number `failAt` on this thread throws; -1 throws none.
thread_local long failAt = -1;
thread_local bool failed = false;

void *Allocate(std::size_t size)
{
    if (failAt >= 0 && failAt-- == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

class OutOfMemoryTest : public DriverTest
{
protected:
    Responder plc;

    // Runs `prepare` and then `call` with the n-th allocation of `call`
    // failing, for n = 0, 1, ... until a run needs no more; `check` judges
    // the state after each run.
    void EveryAllocationFails(const std::function<void()> &prepare, const std::function<void()> &call,
                              const std::function<void(long)> &check)
    {
        for (long n = 0;; ++n) {
            SetUp();
            plc = Responder();
            prepare();
            failed = false;
            failAt = n;
            EXPECT_NO_THROW(call()) << "allocation " << n;
            failAt = -1;
            check(n);
            if (!failed || HasFailure()) {
                EXPECT_GT(n, 0) << "the call allocates nothing: the test shows nothing";
                return;
            }
        }
    }

    // Serves every list to the end; the number of exchanges.
    int Drain()
    {
        int exchanges = 0;
        while (Protocol *p = ComCommunication()) {
            QByteArray reply = plc.Answer(p->frame);
            DataCom(&reply);
            if (++exchanges > 100)
                break;
        }
        return exchanges;
    }

    static RW_VAR Write(int address)
    {
        RW_VAR v = Var("V", address, 1);
        v.rwMode = 1;
        v.requestType = 4;
        v.requestId = address;
        v.data = Bytes({ 1, 0 });
        return v;
    }
};

} // namespace

TEST_F(OutOfMemoryTest, AHostWriteIsQueuedWholeOrNotAtAll)
{
    QString v("V");
    QByteArray values(10, 1);
    int result = 0;
    EveryAllocationFails(
        [this] {
            RW_VAR w = Write(0);
            AddListWriteVar(&w);
            info.maxBlockLength = 2;
        },
        [&] { result = SetRegisterData(&v, 10, 1, &values, 5); },
        [&](long n) {
            const int size = PLC_driver.writeList.size();
            EXPECT_TRUE((result == 0 && size == 1) || (result == 4 && size == 4)) << n << ": " << result << ", " << size;
            EXPECT_EQ(PLC_driver.writeRequestCount.loadRelaxed(), result ? 1 : 0) << n << ": a refused call used an id";
        });
}

TEST_F(OutOfMemoryTest, AOnceReadIsQueuedWholeOrNotAtAll)
{
    int result = 0;
    EveryAllocationFails([] {},
                         [&] {
                             RW_VAR once = Var("V", 100, 25);
                             result = AddListOnceReadVar(&once);
                         },
                         [&](long n) {
                             const int size = PLC_driver.onceList.size();
                             EXPECT_TRUE((result == 0 && size == 0) || (result == 3 && size == 3)) << n;
                         });
}

TEST_F(OutOfMemoryTest, ARebuildReplacesTheListOrLeavesIt)
{
    int result = 0;
    QList<Keyboard> keys;
    keys << Key("V", 0, 30) << Key("M", 0, 20) << Key("C", 8, 1);
    EveryAllocationFails(
        [] {
            RW_VAR old = Var("TCV", 0, 1);
            AddListReadVar(&old);
        },
        [&] { result = ReCreatReadVarList(keys); },
        [&](long n) {
            const QList<RW_VAR> &list = PLC_driver.readList;
            if (result == 0)
                EXPECT_TRUE(list.size() == 1 && list.first().areaName == "TCV") << n;
            else
                EXPECT_EQ(list.size(), result) << n;
        });
}

TEST_F(OutOfMemoryTest, AnAppendTakesTheRecordOrLeavesTheList)
{
    int reads = 0, writes = 0;
    EveryAllocationFails([] {},
                         [&] {
                             RW_VAR block = Var("V", 0, 1);
                             reads = AddListReadVar(&block);
                             RW_VAR w = Write(1);
                             writes = AddListWriteVar(&w);
                         },
                         [&](long n) {
                             EXPECT_EQ(PLC_driver.readList.size(), reads) << n;
                             EXPECT_EQ(PLC_driver.writeList.size(), writes) << n;
                         });
}

// Whatever fails inside the cycle, the request is served in the end and its
// host hears of it exactly once.
TEST_F(OutOfMemoryTest, TheCycleRecoversAndReportsEachRequestOnce)
{
    for (int failIn : { 1, 2 }) {
        SCOPED_TRACE(failIn == 1 ? "ComCommunication" : "DataCom");
        EveryAllocationFails(
            [] {
                RW_VAR w = Write(3);
                AddListWriteVar(&w);
                RW_VAR once = Var("V", 8, 2);
                once.requestType = 6;
                AddListOnceReadVar(&once);
            },
            [&] {
                // Allocations fail only inside the entry point under test.
                long budget = failAt;
                failAt = -1;
                for (int i = 0; i < 2; ++i) {
                    if (failIn == 1)
                        std::swap(budget, failAt);
                    Protocol *p = ComCommunication();
                    if (failIn == 1)
                        std::swap(budget, failAt);
                    if (!p)
                        continue;
                    QByteArray reply = plc.Answer(p->frame);
                    if (failIn == 2)
                        std::swap(budget, failAt);
                    DataCom(&reply);
                    if (failIn == 2)
                        std::swap(budget, failAt);
                }
            },
            [&](long n) {
                Drain();
                EXPECT_TRUE(PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty()) << n;
                EXPECT_EQ(Callbacks().size(), 2u) << n;
                EXPECT_EQ(plc.registers[0x0200 + 3], 1) << n;
            });
    }
}

TEST_F(OutOfMemoryTest, PerStationReadsKeepTheCacheWhole)
{
    int result = -1;
    EveryAllocationFails([this] { info.multiStation = 1; },
                         [&] {
                             QString v("V");
                             QByteArray values;
                             result = GetRegisterData(&v, 0, 4, &values, 20);
                         },
                         [&](long n) {
                             const Korlund_LN_Series &d = PLC_driver;
                             EXPECT_EQ(d.extendIndex.size(), d.extendList.size()) << n;
                             for (auto it = d.extendIndex.constBegin(); it != d.extendIndex.constEnd(); ++it)
                                 EXPECT_TRUE(it.value() >= 0 && it.value() < d.extendList.size()) << n;
                             EXPECT_TRUE(result == 0 || result == 1) << n;
                         });
}

namespace {
void ThrowingCallback(int, int, int, int) { throw std::runtime_error("host fault"); }
} // namespace

TEST_F(OutOfMemoryTest, ACallbackThatThrowsDoesNotUnwindThroughTheDriver)
{
    RegistCallBackFuncIntf(&ThrowingCallback, 0);
    RW_VAR w = Write(3);
    AddListWriteVar(&w);
    Protocol *p = ComCommunication();
    ASSERT_NE(p, nullptr);
    QByteArray reply = plc.Answer(p->frame);
    int result = 0;
    EXPECT_NO_THROW(result = DataCom(&reply));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}
