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
// Tells whether the chosen allocation was reached. failAt cannot, as it is -1 after a run either
// way.
thread_local bool failed = false;

// Counts down to one failure: with failAt at 2, two counts pass and the third throws. The
// decrement then leaves -1, so later allocations succeed and the code's recovery can be watched.
void *Allocate(std::size_t size)
{
    if (failAt >= 0 && failAt-- == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    // malloc may return null for size 0, but operator new must not. While countMalloc is set this
    // call is counted again by the replaced malloc, so one new can fail at either of two counts.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Qt's containers and strings allocate with malloc and realloc, not new: those
// fail on the same count, so that the editor's string work is reached too.
// Sanitizers bring allocators of their own, and there only new is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LN_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LN_COUNT_MALLOC 0
#endif
#endif
#ifndef LN_COUNT_MALLOC
#define LN_COUNT_MALLOC 1
#endif

// Switched on only around the call under test, so that the test's own mallocs do not use up the
// count.
thread_local bool countMalloc = false;

#if LN_COUNT_MALLOC
// Shares failAt with Allocate, so new and malloc form one sequence. It returns a flag instead of
// throwing, since C callers expect a null pointer.
bool MallocFailsNow()
{
    if (countMalloc && failAt >= 0 && failAt-- == 0) {
        failed = true;
        return true;
    }
    return false;
}
#endif

} // namespace

#if LN_COUNT_MALLOC
// The C library's own entry points, needed because a replacement that called malloc would call
// itself. Blocks still come from the library's heap, so free needs no replacement.
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_realloc(void *p, std::size_t size);
extern "C" void *malloc(std::size_t size) { return MallocFailsNow() ? nullptr : __libc_malloc(size); }
// A refused realloc does not touch the old block, which stays valid and owned by the caller, as
// the C standard requires.
extern "C" void *realloc(void *p, std::size_t size) { return MallocFailsNow() ? nullptr : __libc_realloc(p, size); }
#endif

// These replace the operators for the whole program. Memory comes from malloc in every form, so
// each delete has to hand it back with free.
void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // The exception must be turned into null here; leaving a noexcept function would end the
    // program.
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
            // gtest calls SetUp once per test, so it is repeated here to give each n the same
            // starting state. The responder is replaced for the same reason.
            SetUp();
            plc = Responder();
            prepare();
            failed = false;
            countMalloc = LN_COUNT_MALLOC;
            // Armed last, after prepare, so that n counts allocations of the call alone.
            failAt = n;
            EXPECT_NO_THROW(call()) << "allocation " << n;
            // Disarmed before check, whose own strings and messages allocate as well.
            failAt = -1;
            countMalloc = false;
            check(n);
            // If the chosen allocation was never reached, the call ran undisturbed and larger n
            // would show nothing new; check has then seen the success case too. A failed
            // expectation also stops the loop, so it isn't repeated for each n.
            if (!failed || HasFailure()) {
                EXPECT_GT(n, 0) << "the call allocates nothing: the test shows nothing";
                return;
            }
        }
    }

    // Serves every list to the end; the number of exchanges.
    int Drain()
    {
        // Sends and answers in turn until ComCommunication has nothing left. The limit turns a
        // request that never leaves its list into a test failure instead of an endless loop.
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
        // Using the address as id keeps the ids of different writes apart.
        v.requestId = address;
        // Low byte first, so the register is to become 1.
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
            // Five values in blocks of two make three records (2 + 2 + 1). With the write queued
            // beforehand the list holds 4, which is also the result; a refused call returns 0 and
            // leaves just that one.
            const int size = PLC_driver.writeList.size();
            EXPECT_TRUE((result == 0 && size == 1) || (result == 4 && size == 4)) << n << ": " << result << ", " << size;
            EXPECT_EQ(PLC_driver.writeRequestCount.loadRelaxed(), result ? 1 : 0) << n << ": a refused call used an id";
        });
}

TEST_F(OutOfMemoryTest, AOnceReadIsQueuedWholeOrNotAtAll)
{
    int result = 0;
    RW_VAR once;
    EveryAllocationFails([&] { once = Var("V", 100, 25); },
                         [&] { result = AddListOnceReadVar(&once); },
                         [&](long n) {
                             const int size = PLC_driver.onceList.size();
                             // The read of 25 registers becomes three records; one or two would be
                             // a partly queued read.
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
            // TCV does not occur among the keys, so finding it alone proves that the old list was
            // kept.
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
    const RW_VAR block = Var("V", 0, 1);
    const RW_VAR w = Write(1);
    EveryAllocationFails([] {},
                         [&] {
                             // The functions take a pointer to non-const, so each run passes fresh
                             // copies.
                             RW_VAR b = block;
                             reads = AddListReadVar(&b);
                             RW_VAR x = w;
                             writes = AddListWriteVar(&x);
                         },
                         [&](long n) {
                             // Both lists start empty, so each result must equal its list's
                             // length. The two are judged apart: one append may fail while the
                             // other succeeds.
                             EXPECT_EQ(PLC_driver.readList.size(), reads) << n;
                             EXPECT_EQ(PLC_driver.writeList.size(), writes) << n;
                         });
}

// Whatever fails inside the cycle, the request is served in the end and its
// host hears of it exactly once.
TEST_F(OutOfMemoryTest, TheCycleRecoversAndReportsEachRequestOnce)
{
    // The sweep runs once for each half of the cycle.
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
                // The count is parked in budget and swapped into failAt only around the chosen
                // entry point. The second swap saves what is left, so counting goes on into the
                // next round, while the responder's allocations never count.
                failAt = -1;
                for (int i = 0; i < 2; ++i) {
                    if (failIn == 1)
                        std::swap(budget, failAt);
                    Protocol *p = ComCommunication();
                    if (failIn == 1)
                        std::swap(budget, failAt);
                    // A failed send may give no request; the next round or Drain picks it up.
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
                // Runs with failures switched off, so whatever the failed cycle left behind can
                // finish.
                Drain();
                EXPECT_TRUE(PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty()) << n;
                // One call for the write and one for the once read: fewer is a lost report, more a
                // repeated one.
                EXPECT_EQ(Callbacks().size(), 2u) << n;
                // V3 is register 0x0200 + 3 in the responder; the 1 shows that the write really
                // arrived.
                EXPECT_EQ(plc.registers[0x0200 + 3], 1) << n;
            });
    }
}

TEST_F(OutOfMemoryTest, PerStationReadsKeepTheCacheWhole)
{
    int result = -1;
    QString v("V");
    QByteArray values;
    EveryAllocationFails([&] {
                             // Sends the read through the cache, where the registers asked for may
                             // need new records.
                             info.multiStation = 1;
                             values = QByteArray();
                         },
                         [&] { result = GetRegisterData(&v, 0, 4, &values, 20); },
                         [&](long n) {
                             const Korlund_LN_Series &d = PLC_driver;
                             // A record is an entry in both the list and the index. If one were
                             // added and the other failed, the sizes would differ or an index
                             // position would point past the list.
                             EXPECT_EQ(d.extendIndex.size(), d.extendList.size()) << n;
                             for (auto it = d.extendIndex.constBegin(); it != d.extendIndex.constEnd(); ++it)
                                 EXPECT_TRUE(it.value() >= 0 && it.value() < d.extendList.size()) << n;
                             EXPECT_TRUE(result == 0 || result == 1) << n;
                         });
}

namespace {
// Not a bad_alloc, so handling only exhausted memory would not be enough to stop it.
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
    // The exchange itself went well, so DataCom still reports success and the write leaves the
    // list despite the callback's fault.
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// The editor's entry points: out of memory, a text reads as no address (-1,
// since 0 is a valid one) and a run of copies comes back empty, never cut short.
TEST_F(OutOfMemoryTest, TheEditorGivesNoAddressAndNoPartialRun)
{
    if (!LN_COUNT_MALLOC)
        GTEST_SKIP() << "the editor allocates only through malloc, not counted under a sanitizer";
    // Built outside the sweep, so its allocation is not counted.
    const QString area = QString::fromLatin1("V");
    // Long enough that the number is parsed in a buffer on the heap.
    const QString text = QString(400, QLatin1Char('0')) + QString::fromLatin1("1234");
    int value = 0;
    // The leading zeros do not change the value, so an undisturbed run gives 1234. Every run with
    // a failed allocation must give -1.
    EveryAllocationFails([] {}, [&] { value = AddrStringToInt(area, text); },
                         [&](long n) { EXPECT_EQ(value, failed ? -1 : 1234) << "allocation " << n; });

    QStringList texts;
    QVector<int> numbers;
    QString question;
    EveryAllocationFails(
        [&] {
            // Old contents in both outputs show that a failed call empties them and doesn't just
            // leave them alone.
            texts = QStringList() << QString::fromLatin1("old");
            numbers = QVector<int>(2, 99);
        },
        [&] { question = AddrMutilCopy(area, 100, 20, 2, texts, numbers, 1); },
        [&](long n) {
            EXPECT_TRUE(question.isEmpty()) << n;
            if (failed) {
                EXPECT_TRUE(texts.isEmpty()) << "allocation " << n << ": " << texts.size() << " texts";
                EXPECT_TRUE(numbers.isEmpty()) << "allocation " << n << ": " << numbers.size() << " numbers";
                return;
            }
            ASSERT_EQ(numbers.size(), 20);
            ASSERT_EQ(texts.size(), 20);
            for (int i = 0; i < 20; ++i) {
                // Copies start one step after the address given: 100 + 2 = 102 for the first, 102
                // + 2 * 19 = 140 for the last.
                EXPECT_EQ(numbers.at(i), 102 + 2 * i);
                EXPECT_EQ(texts.at(i), QString::number(102 + 2 * i));
            }
        });
}
