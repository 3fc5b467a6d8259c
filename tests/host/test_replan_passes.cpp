// A host that replans while the cycle runs and counts passes as the guide
// tells it: after ReCreatReadVarList the count starts again at 0 with the new
// number of blocks, and the request that was on the line when the list was
// replaced (a frame taken before the replan, and its retries) belongs to the
// old plan and is not counted. Every pass so counted must have read every
// block of the new plan, whatever point of an exchange the replan fell on.
// The frames each plan must produce are worked out here from the area map
// (wire bases) and the Modbus RTU rule, never by asking the driver.
#include "Korlund_LN_Series.h"

#include "library.h"
#include "../../tools/serial/modbus_frame.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

const int kStation = 1;

// A variable as the host hands it over.
struct Var
{
    const char *area;
    int address;
    int length;  // bits or registers
};

// One block read as it must appear on the wire: the read request of
// `quantity` coils or registers from `wire`.
struct Block
{
    int function;
    int wire;
    int quantity;
};

QByteArray Frame(const Block &b)
{
    const char bytes[] = { static_cast<char>(kStation), static_cast<char>(b.function),
                           static_cast<char>(b.wire >> 8), static_cast<char>(b.wire & 0xFF),
                           static_cast<char>(b.quantity >> 8), static_cast<char>(b.quantity & 0xFF) };
    return lnserial::WithCrc(QByteArray(bytes, sizeof bytes));
}

// A plan: the variables, and the blocks they give in the planner's order
// (bit areas X, Y, M, SM, S, T, C, then V, AI, AQ, TCV, CCV, SV; each by
// address), worked by hand with maxBlockLength 4. Wire bases from the area
// map: X 0x0000, Y 0x0600, M 0x0C00, V 0x0200, AI 0x0000.
struct Plan
{
    const char *name;
    std::vector<Var> vars;
    std::vector<Block> blocks;
};

const std::vector<Plan> &Plans()
{
    static const std::vector<Plan> plans = {
        // V0..V3 in one block, M0..M7 one byte: M first.
        { "TwoBlocks", { { "V", 0, 4 }, { "M", 0, 8 } }, { { 0x01, 0x0C00, 8 }, { 0x03, 0x0200, 4 } } },
        { "OneBlock", { { "V", 100, 2 } }, { { 0x03, 0x0264, 2 } } },
        // X0..X15: two bytes; V10; AI5..AI6.
        { "ThreeAreas", { { "AI", 5, 2 }, { "V", 10, 1 }, { "X", 0, 16 } },
          { { 0x01, 0x0000, 16 }, { 0x03, 0x020A, 1 }, { 0x03, 0x0005, 2 } } },
        // V0, V10 and V20 are more than 4 registers apart; M100 lies in the byte from M96.
        { "FiveBlocks", { { "V", 20, 1 }, { "M", 100, 1 }, { "V", 0, 1 }, { "Y", 3, 2 }, { "V", 10, 1 } },
          { { 0x01, 0x0600, 8 }, { 0x01, 0x0C60, 8 }, { 0x03, 0x0200, 1 }, { 0x03, 0x020A, 1 },
            { 0x03, 0x0214, 1 } } },
    };
    return plans;
}

// The controller: a good reply to any read request of station 1, its data
// a pattern of the wire address.
QByteArray Answer(const QByteArray &request)
{
    const int function = static_cast<unsigned char>(request.at(1));
    const int quantity = (static_cast<unsigned char>(request.at(4)) << 8) | static_cast<unsigned char>(request.at(5));
    const int bytes = function == 0x01 ? (quantity + 7) / 8 : 2 * quantity;
    QByteArray reply;
    reply.append(request.at(0));
    reply.append(request.at(1));
    reply.append(static_cast<char>(bytes));
    for (int i = 0; i < bytes; ++i)
        reply.append(static_cast<char>(request.at(3) + i));
    return lnserial::WithCrc(reply);
}

// Where the host thread's replan falls in the exchange of the communication thread.
enum class Point
{
    BeforeComCommunication,       // nothing on the line: the last result was 1
    BetweenComAndDataCom,         // a cyclic request on the line, answered well
    BetweenComAndDataComRetried,  // a cyclic request on the line, answered after a retry
    AfterDataComWithRetryPending, // DataCom returned 0: the old frame goes out again
    WriteOnTheLine,               // a write on the line: no cyclic block moves
};

const char *NameOf(Point p)
{
    switch (p) {
    case Point::BeforeComCommunication: return "BeforeComCommunication";
    case Point::BetweenComAndDataCom: return "BetweenComAndDataCom";
    case Point::BetweenComAndDataComRetried: return "BetweenComAndDataComRetried";
    case Point::AfterDataComWithRetryPending: return "AfterDataComWithRetryPending";
    case Point::WriteOnTheLine: return "WriteOnTheLine";
    }
    return "";
}

class Driver
{
public:
    Driver()
    {
        setCom = lib.get<LN_SetComInfo>("SetComInfo");
        rebuild = lib.get<LN_ReCreatReadVarList>("ReCreatReadVarList");
        addWrite = lib.get<LN_AddListWriteVar>("AddListWriteVar");
        com = lib.get<LN_ComCommunication>("ComCommunication");
        data = lib.get<LN_DataCom>("DataCom");
        info = ComInfo();
        info.maxBlockLength = 4;
        info.defaultStation = kStation;
        info.retryLimit = 3;
        info.writeMode = 2;
        setCom(&info);
    }
    ~Driver()
    {
        QList<Keyboard> none;
        rebuild(none);
        while (com()) {  // whatever is queued goes, so the next test starts empty
            QByteArray nothing;
            data(&nothing);
        }
        setCom(nullptr);
    }
    int replan(const Plan &plan)
    {
        QList<Keyboard> vars;
        for (const Var &v : plan.vars) {
            Keyboard k = Keyboard();
            k.areaName = v.area;
            k.address = v.address;
            k.length = v.length;
            vars.append(k);
        }
        return rebuild(vars);
    }

    Library lib;
    LN_SetComInfo setCom = nullptr;
    LN_ReCreatReadVarList rebuild = nullptr;
    LN_AddListWriteVar addWrite = nullptr;
    LN_ComCommunication com = nullptr;
    LN_DataCom data = nullptr;
    static ComInfo info;
};

ComInfo Driver::info;

// The documented counting rule, as a host's communication thread keeps it.
// `plan` is the host's replan count, raised after each ReCreatReadVarList
// returns; a request is counted against the plan current when it was taken,
// and a retry is the request taken before.
class PassCounter
{
public:
    void replanned(int blocks)
    {
        ++plan_;
        blocks_ = blocks;
        inPass_ = 0;
        seen_.clear();
        passes.clear();
    }
    // Before ComCommunication: a new request is taken unless a retry is due.
    void taking(bool retryDue)
    {
        if (!retryDue)
            takenUnder_ = plan_;
    }
    // After DataCom, with what the Protocol carried.
    void finished(const RW_VAR &var, const QByteArray &frame, int result)
    {
        if (result == LN_DATACOM_RETRY || var.requestType != 0 || var.requestId != -1 || takenUnder_ != plan_)
            return;
        seen_.push_back(frame);
        if (++inPass_ == blocks_) {
            passes.push_back(seen_);
            seen_.clear();
            inPass_ = 0;
        }
    }
    std::vector<std::vector<QByteArray>> passes;

private:
    int plan_ = 0;
    int takenUnder_ = -1;
    int blocks_ = 0;
    int inPass_ = 0;
    std::vector<QByteArray> seen_;
};

std::vector<QByteArray> FramesOf(const Plan &plan)
{
    std::vector<QByteArray> frames;
    for (const Block &b : plan.blocks)
        frames.push_back(Frame(b));
    return frames;
}

std::string Hex(const std::vector<QByteArray> &frames)
{
    std::string s;
    for (const QByteArray &f : frames)
        s += f.toHex().toStdString() + " ";
    return s;
}

struct Run
{
    const Plan *from;
    const Plan *to;
    Point point;
    int warmUp;  // exchanges of the old plan before the replan: where its ring stands
};

// Runs the old plan, replans at the point, and goes on until the counter
// has counted two passes of the new plan. Every exchange is answered well,
// except the one the point asks to fail once.
void Exercise(const Run &run)
{
    Driver d;
    ASSERT_NE(d.lib.handle, nullptr) << dlerror();
    PassCounter counter;
    ASSERT_EQ(d.replan(*run.from), static_cast<int>(run.from->blocks.size()));
    counter.replanned(static_cast<int>(run.from->blocks.size()));
    const std::vector<QByteArray> expected = FramesOf(*run.to);
    const int newBlocks = static_cast<int>(expected.size());

    bool retryDue = false;
    auto exchange = [&](bool answer, bool replanBetween) {
        counter.taking(retryDue);
        Protocol *p = d.com();
        ASSERT_NE(p, nullptr);
        const RW_VAR var = p->var;
        const QByteArray frame = p->frame;
        QByteArray reply = var.rwMode == 1 ? frame : Answer(frame);  // a single write is acknowledged by its echo
        if (!answer)
            reply.clear();
        if (replanBetween) {
            ASSERT_EQ(d.replan(*run.to), newBlocks);
            counter.replanned(newBlocks);
        }
        const int r = d.data(&reply);
        ASSERT_EQ(r, answer ? LN_DATACOM_GOOD : LN_DATACOM_RETRY) << frame.toHex().toStdString();
        retryDue = r == LN_DATACOM_RETRY;
        counter.finished(var, frame, r);
    };

    for (int i = 0; i < run.warmUp; ++i)
        exchange(true, false);
    switch (run.point) {
    case Point::BeforeComCommunication:
        ASSERT_EQ(d.replan(*run.to), newBlocks);
        counter.replanned(newBlocks);
        break;
    case Point::BetweenComAndDataCom:
        exchange(true, true);
        break;
    case Point::BetweenComAndDataComRetried:
        exchange(false, true);
        exchange(true, false);
        break;
    case Point::AfterDataComWithRetryPending:
        exchange(false, false);
        ASSERT_EQ(d.replan(*run.to), newBlocks);
        counter.replanned(newBlocks);
        exchange(true, false);  // the old frame again
        break;
    case Point::WriteOnTheLine: {
        RW_VAR write = RW_VAR();
        write.requestType = 5;
        write.requestId = 1;
        write.rwMode = 1;
        write.areaName = "V";
        write.address = 50;
        write.length = 1;
        write.station = kStation;
        write.data = QByteArray("\x01\x00", 2);
        ASSERT_EQ(d.addWrite(&write), 1);
        exchange(true, true);
        break;
    }
    }
    if (::testing::Test::HasFatalFailure())
        return;
    for (int i = 0; i < 4 * newBlocks + 4 && counter.passes.size() < 2; ++i) {
        exchange(true, false);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    ASSERT_EQ(counter.passes.size(), 2u);
    for (const std::vector<QByteArray> &pass : counter.passes) {
        std::map<QByteArray, int> times;
        for (const QByteArray &f : pass)
            ++times[f];
        for (const QByteArray &f : expected)
            EXPECT_EQ(times[f], 1) << "block " << f.toHex().toStdString() << " in a counted pass: " << Hex(pass);
    }
    // The order the guide gives: a reply to a cyclic frame taken before the
    // replan moves the new list's head to the end, so its first block is read
    // last; otherwise the new list is read from its first block.
    const bool cyclicOnTheLine = run.point == Point::BetweenComAndDataCom
        || run.point == Point::BetweenComAndDataComRetried || run.point == Point::AfterDataComWithRetryPending;
    std::vector<QByteArray> order = expected;
    if (cyclicOnTheLine)
        std::rotate(order.begin(), order.begin() + 1, order.end());
    EXPECT_EQ(Hex(counter.passes.front()), Hex(order));
}

} // namespace

TEST(ReplanPasses, EveryCountedPassReadsEveryBlockOfTheNewPlan)
{
    const Point points[] = { Point::BeforeComCommunication, Point::BetweenComAndDataCom,
                             Point::BetweenComAndDataComRetried, Point::AfterDataComWithRetryPending,
                             Point::WriteOnTheLine };
    for (const Plan &from : Plans()) {
        for (const Plan &to : Plans()) {
            for (Point point : points) {
                for (int warmUp = 0; warmUp < static_cast<int>(from.blocks.size()) + 1; ++warmUp) {
                    SCOPED_TRACE(std::string(from.name) + " -> " + to.name + " at " + NameOf(point) + " after "
                                 + std::to_string(warmUp) + " exchanges");
                    Exercise({ &from, &to, point, warmUp });
                    if (HasFatalFailure())
                        return;
                }
            }
        }
    }
}

// The rule's exception is needed: a host that counted the old frame's reply
// as the new plan's ends its first pass one block early, and that pass never
// read the new list's first block.
TEST(ReplanPasses, CountingTheOldFramesReplyEndsThePassOneBlockEarly)
{
    Driver d;
    ASSERT_NE(d.lib.handle, nullptr) << dlerror();
    const Plan &from = Plans().at(0);
    const Plan &to = Plans().at(2);
    ASSERT_EQ(d.replan(from), 2);
    Protocol *p = d.com();
    ASSERT_NE(p, nullptr);
    QByteArray reply = Answer(p->frame);
    ASSERT_EQ(d.replan(to), 3);
    ASSERT_EQ(d.data(&reply), LN_DATACOM_GOOD);  // the old plan's reply, which a naive host counts
    std::vector<QByteArray> naive;
    for (int i = 0; i < 2; ++i) {  // its pass ends here, at 3 with the old reply
        p = d.com();
        ASSERT_NE(p, nullptr);
        naive.push_back(p->frame);
        reply = Answer(p->frame);
        ASSERT_EQ(d.data(&reply), LN_DATACOM_GOOD);
    }
    const QByteArray first = Frame(to.blocks.front());
    for (const QByteArray &f : naive)
        EXPECT_NE(f, first) << Hex(naive);
}
