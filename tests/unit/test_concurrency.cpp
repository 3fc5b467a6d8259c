// Host threads write, read the mirror, rebuild the read list and queue one-shot
// reads while the cycle runs against a responder that answers every frame.
// Nothing may deadlock, and no write may be lost.
#include "driver_common.h"
#include "fixture.h"
#include "mirror.h"
#include "responder.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

const int kWriters = 3;
const int kWritesPerWriter = 150;  // stays below the write list's 1024, so no record is dropped
const int kRegistersPerWrite = 2;

std::mutex callbackMutex;
std::vector<CallbackRecord> concurrentCallbacks;

void RecordConcurrentCallback(int context, int type, int id, int status)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    concurrentCallbacks.push_back(CallbackRecord{context, type, id, status});
}

class ConcurrencyTest : public DriverTest
{
protected:
    Responder plc;
    std::atomic<bool> hostsDone{false};

    void RunCycle()
    {
        while (!(hostsDone && WriteListDrained())) {
            Protocol *p = ComCommunication();
            if (!p) {
                std::this_thread::yield();
                continue;
            }
            QByteArray reply = plc.Answer(p->frame);
            DataCom(&reply);
            // A real line takes its time; without a pause the cycle could keep
            // the list lock so busy that host threads starve.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    static bool WriteListDrained()
    {
        LockGuard lock(PLC_driver.listMutex);
        return PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty();
    }

    // Writer w writes registers V[w * 1000 + 2i] and V[w * 1000 + 2i + 1] with distinct values.
    static void Write(int writer)
    {
        QString area("V");
        for (int i = 0; i < kWritesPerWriter; ++i) {
            const int address = writer * 1000 + kRegistersPerWrite * i;
            QByteArray values;
            for (int r = 0; r < kRegistersPerWrite; ++r) {
                const int value = (writer << 12) | (i * kRegistersPerWrite + r);
                values.append(static_cast<char>(value & 0xFF));
                values.append(static_cast<char>(value >> 8));
            }
            ASSERT_GT(SetRegisterData(&area, address, 1, &values, kRegistersPerWrite), 0);
        }
    }

    void ReadMirror()
    {
        QString area("V");
        QByteArray values;
        while (!hostsDone) {
            GetRegisterData(&area, 0, 1, &values, 64);
            std::this_thread::yield();
        }
    }

    void Replan()
    {
        QList<Keyboard> variables;
        variables << Key("V", 0, 20) << Key("M", 0, 16) << Key("TCV", 5, 3);
        for (int i = 0; i < 50; ++i) {
            ReCreatReadVarList(variables);
            RW_VAR once = Var("AQ", i % 8, 2);
            once.requestType = 7;
            once.requestId = i;
            AddListOnceReadVar(&once);
            std::this_thread::yield();
        }
    }
};

} // namespace

TEST_F(ConcurrencyTest, HostThreadsAndTheCycleShareTheDriverWithoutLosingAWrite)
{
    concurrentCallbacks.clear();
    RegistCallBackFuncIntf(&RecordConcurrentCallback, 0);
    info.maxBlockLength = 16;
    RW_VAR block = Var("V", 0, 8);
    AddListReadVar(&block);

    auto run = std::async(std::launch::async, [this] {
        std::thread cycle([this] { RunCycle(); });
        std::thread reader([this] { ReadMirror(); });
        std::vector<std::thread> hosts;
        for (int w = 0; w < kWriters; ++w)
            hosts.emplace_back([w] { Write(w); });
        hosts.emplace_back([this] { Replan(); });
        for (std::thread &t : hosts)
            t.join();
        hostsDone = true;
        cycle.join();
        reader.join();
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";

    // Every register of every write reached the controller.
    std::set<std::pair<int, int>> landed;
    for (const WrittenRegister &w : plc.registerWrites)
        landed.insert(std::make_pair(w.wireAddress, w.value));
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int n = 0; n < kWritesPerWriter * kRegistersPerWrite; ++n) {
            const int wire = 0x0200 + writer * 1000 + n;
            EXPECT_EQ(landed.count(std::make_pair(wire, (writer << 12) | n)), 1u) << "register " << wire;
        }
    }

    // Each SetRegisterData call was reported exactly once, completed.
    std::set<int> writeIds;
    for (const CallbackRecord &c : concurrentCallbacks) {
        if (c.requestType == 0) {
            EXPECT_EQ(c.status, LN_STATUS_COMPLETED);
            EXPECT_TRUE(writeIds.insert(c.requestId).second) << "reported twice: " << c.requestId;
        }
    }
    EXPECT_EQ(writeIds.size(), static_cast<size_t>(kWriters * kWritesPerWriter));
}

// Requests given up while a host thread appends to the lists: giving up moves
// or removes a list's head, and must do so under the same lock as the appends.
// Under ThreadSanitizer an unlocked side shows as a race.
TEST_F(ConcurrencyTest, GivingUpWhileAHostThreadAppendsKeepsTheListsWhole)
{
    concurrentCallbacks.clear();
    RegistCallBackFuncIntf(&RecordConcurrentCallback, 0);
    info.retryLimit = 0;  // every bad reply gives its request up
    const int kAppends = 300;
    const int kExchanges = 1500;
    RW_VAR first = Var("V", 0, 2);
    AddListReadVar(&first);

    // Two host threads: the one that appends cyclic blocks takes no other
    // lock, so nothing but the list lock orders its appends against the cycle.
    std::atomic<int> hostsStarted{0};
    std::atomic<int> onceQueued{0};
    auto run = std::async(std::launch::async, [&] {
        std::thread appender([&] {
            ++hostsStarted;
            for (int i = 0; i < kAppends; ++i) {
                RW_VAR block = Var("V", 4 * (i % 100), 2);
                AddListReadVar(&block);
            }
        });
        std::thread asker([&] {
            ++hostsStarted;
            for (int i = 0; i < kAppends; ++i) {
                RW_VAR once = Var("AQ", i % 8, 1);
                once.requestType = 7;
                once.requestId = i;
                if (AddListOnceReadVar(&once) > 0)
                    ++onceQueued;
            }
        });
        for (int spins = 0; hostsStarted < 2 && spins < 10000000; ++spins)
            std::this_thread::yield();
        for (int i = 0; i < kExchanges; ++i) {
            Protocol *p = ComCommunication();
            if (!p)
                continue;
            QByteArray reply = i % 2 == 0 ? plc.Answer(p->frame) : QByteArray();
            DataCom(&reply);
        }
        appender.join();
        asker.join();
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";

    LockGuard lock(PLC_driver.listMutex);
    EXPECT_EQ(PLC_driver.readList.size(), 1 + kAppends);  // a given-up block goes to the back, never away
    for (const RW_VAR &block : PLC_driver.readList)
        EXPECT_EQ(block.length, 2);
    // Each one-shot read that left the list was reported once.
    std::lock_guard<std::mutex> calls(callbackMutex);
    EXPECT_EQ(static_cast<int>(concurrentCallbacks.size()) + PLC_driver.onceList.size(), onceQueued.load());
}
