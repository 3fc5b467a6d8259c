// The communication cycle as a host drives it: ComCommunication, send, DataCom.
#include "fixture.h"
#include "responder.h"

#include <string>
#include <vector>

namespace {

// Drives the driver through its request cycle: queue entries, let ComCommunication choose one and
// build its frame, then pass a reply, or an empty array for silence, to DataCom. The tests compare
// DataCom's result, the order of the requests, the callback records and the state left in
// PLC_driver and info. In the results checked here, 1 means finished, 0 means retry or nothing
// done, and a larger number means given up: 11 plus the request type after a failed check, 41 plus
// it after silence. An unfinished request stays on the line, so calling again repeats it.
class CycleTest : public DriverTest
{
protected:
    // GoogleTest builds a new fixture object for each test, so register values set here do not
    // carry over from one test to the next.
    Responder plc;

    // One exchange answered by the responder; returns DataCom's result, or -1 when nothing was due.
    int Exchange(std::vector<std::string> *sent = nullptr)
    {
        // Null means no list had anything to send. The helper then returns -1, which none of the
        // tests expects from DataCom, so an idle cycle cannot pass for a result.
        Protocol *p = ComCommunication();
        if (!p)
            return -1;
        // The name is taken before DataCom runs, because a finished request leaves sendQueue and p
        // may then point at nothing.
        if (sent)
            sent->push_back(Name(p->var));
        QByteArray reply = plc.Answer(p->frame);
        return DataCom(&reply);
    }

    // One exchange that gets no reply at all.
    int Silence(std::vector<std::string> *sent = nullptr)
    {
        Protocol *p = ComCommunication();
        if (!p)
            return -1;
        if (sent)
            sent->push_back(Name(p->var));
        // Silence is an empty array with a valid pointer, which DataCom treats as a missing reply
        // to the request on the line.
        QByteArray none;
        return DataCom(&none);
    }

    // Joins area and address, so V at 5 gives "V5". Station and length are left out: two requests
    // that differ only in those get the same name.
    static std::string Name(const RW_VAR &v)
    {
        return v.areaName.toStdString() + std::to_string(v.address);
    }

    // Appends straight to the chosen list, so the entry keeps exactly the type, id, length and
    // data the test gave it, including values for which no frame can be built.
    static void Queue(QList<RW_VAR> &list, RW_VAR v) { list.append(v); }

    // A one-shot read. Type and id together are the request's identity: entries that share both
    // count as pieces of one host request and get one callback.
    static RW_VAR Once(const char *area, int address, int length, int type, int id)
    {
        RW_VAR v = Var(area, address, length);
        v.requestType = type;
        v.requestId = id;
        return v;
    }

    // A write of one unit with the bytes 34 12, low byte first, so a register receives 0x1234.
    // Tests that need more registers or a coil value overwrite length and data afterwards. Station
    // 0 makes it a broadcast.
    static RW_VAR Write(const char *area, int address, int type, int id, int station = 1)
    {
        RW_VAR v = Var(area, address, 1, station);
        v.rwMode = 1;
        v.requestType = type;
        v.requestId = id;
        v.data = Bytes({0x34, 0x12});
        return v;
    }
};

} // namespace

TEST_F(CycleTest, WritesAndOneShotsTakeBurstsOfFiveBeforeEachCyclicRead)
{
    for (int i = 1; i <= 7; ++i) {
        Queue(PLC_driver.writeList, Write("V", i, 0, i));
        Queue(PLC_driver.onceList, Once("AQ", i, 1, 0, 100 + i));
    }
    for (int i = 1; i <= 3; ++i) {
        RW_VAR block = Var("TCV", i, 1);
        AddListReadVar(&block);
    }
    std::vector<std::string> sent;
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(Exchange(&sent), LN_DATACOM_GOOD);
    const std::vector<std::string> expected = {
        "V1", "V2", "V3", "V4", "V5", "AQ1", "AQ2", "AQ3", "AQ4", "AQ5", "TCV1",
        "V6", "V7", "AQ6", "AQ7", "TCV2", "TCV3",
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(CycleTest, AFailingBlockIsRetriedThenGoesToTheBackOfTheRound)
{
    for (const char *area : { "V", "AQ", "TCV" }) {
        RW_VAR block = Var(area, 0, 1);
        AddListReadVar(&block);
    }
    std::vector<std::string> sent;
    std::vector<int> results;
    for (int i = 0; i < 10; ++i) {
        const bool blockB = PLC_driver.readList.first().areaName == "AQ";
        results.push_back(blockB ? Silence(&sent) : Exchange(&sent));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{ "V0", "AQ0", "AQ0", "AQ0", "TCV0", "V0", "AQ0", "AQ0", "AQ0", "TCV0" }));
    const int good = LN_DATACOM_GOOD, retry = LN_DATACOM_RETRY;
    EXPECT_EQ(results, (std::vector<int>{ good, retry, retry, 41, good, good, retry, retry, 41, good }));
}

TEST_F(CycleTest, NoReplyIsRetriedThenGivenUpWithTheNoReplyCode)
{
    Queue(PLC_driver.onceList, Once("V", 5, 2, 3, 77));
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY);
    EXPECT_EQ(info.failCount, 1);
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY);
    EXPECT_EQ(Silence(), 44);
    EXPECT_TRUE(PLC_driver.linkDown);
    EXPECT_EQ(info.failCount, 0);
    EXPECT_TRUE(PLC_driver.onceList.isEmpty());
    EXPECT_TRUE(PLC_driver.sendQueue.isEmpty());
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 3, 77, LN_STATUS_GIVEN_UP } }));

    RW_VAR block = Var("V", 0, 1);
    AddListReadVar(&block);
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_FALSE(PLC_driver.linkDown);
}

// Station 2's reply comes late, while station 3 is polled: it has the length
// and CRC station 3's would have. It is retried like a CRC failure, and station
// 3's values stay untouched until station 3 answers.
TEST_F(CycleTest, ALateReplyFromAnotherStationIsRetriedAndNeverStored)
{
    info.multiStation = 1;
    plc.registers[0x0200 + 4] = 0x0202;
    for (int station : { 2, 3 }) {
        RW_VAR block = Var("V", 4, 1, station);
        AddListReadVar(&block);
    }
    Protocol *p = ComCommunication();
    ASSERT_NE(p, nullptr);
    const QByteArray lateFromTwo = plc.Answer(p->frame);
    QByteArray none;
    EXPECT_EQ(DataCom(&none), LN_DATACOM_RETRY);
    EXPECT_EQ(DataCom(&none), LN_DATACOM_RETRY);
    EXPECT_EQ(DataCom(&none), 41);  // station 2 given up; station 3's turn

    p = ComCommunication();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->var.station, 3);
    QByteArray late = lateFromTwo;
    EXPECT_EQ(DataCom(&late), LN_DATACOM_RETRY);
    EXPECT_EQ(info.failCount, 1);
    QString v("V");
    QByteArray values;
    ASSERT_EQ(GetRegisterData(&v, 4, 3, &values, 1), 1);
    EXPECT_EQ(Hex(values), "0000");

    plc.registers[0x0200 + 4] = 0x0303;
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    ASSERT_EQ(GetRegisterData(&v, 4, 3, &values, 1), 1);
    EXPECT_EQ(Hex(values), "0303");
    ASSERT_EQ(GetRegisterData(&v, 4, 2, &values, 1), 1);
    EXPECT_EQ(Hex(values), "0000");
}

TEST_F(CycleTest, AForeignReplyGivenUpReportsTheCheckFailedCode)
{
    Queue(PLC_driver.onceList, Once("V", 5, 1, 3, 77));
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_NE(ComCommunication(), nullptr);
        QByteArray coils = ReadReply(1, 0x01, Bytes({ 0x12, 0x34 }));
        EXPECT_EQ(DataCom(&coils), attempt < 2 ? LN_DATACOM_RETRY : 11 + 3);
    }
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 3, 77, LN_STATUS_GIVEN_UP } }));
    EXPECT_EQ(PLC_driver.localV[5], 0);
}

// "01 03 08 ..." in the 11 bytes of a three-register read: retried like a bad
// CRC, given up with the check-failed code, and the mirror never sees it.
TEST_F(CycleTest, AReadReplyWithTheWrongByteCountIsRetriedAndNeverStored)
{
    Queue(PLC_driver.onceList, Once("V", 5, 3, 3, 78));
    QByteArray body = Bytes({ 0x01, 0x03, 0x08 });
    body.append(QByteArray(6, static_cast<char>(0x77)));
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_NE(ComCommunication(), nullptr);
        QByteArray reply = WithCrc(body);
        ASSERT_EQ(reply.size(), 11);
        EXPECT_EQ(DataCom(&reply), attempt < 2 ? LN_DATACOM_RETRY : 11 + 3);
    }
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 3, 78, LN_STATUS_GIVEN_UP } }));
    EXPECT_EQ(PLC_driver.localV[5] | PLC_driver.localV[6] | PLC_driver.localV[7], 0);
}

// A reply with the exception bit (function | 0x80) refuses the request, even
// one of exactly the awaited length with a sound CRC: retried, given up with
// the check-failed code, reported given up, and a read's mirror never sees it.
TEST_F(CycleTest, AnExceptionOfTheAwaitedLengthIsRetriedAndNeverTheAnswer)
{
    struct Case
    {
        const char *what;
        RW_VAR entry;
        QByteArray reply;  // the exception's bytes, without CRC
    };
    RW_VAR coil = Write("Y", 3, 6, 83);  // wire coil 0x0603
    coil.data = Bytes({ 0x01 });
    RW_VAR registers = Write("V", 100, 8, 85);  // wire register 0x0264
    registers.length = 2;
    registers.data = Bytes({ 0x34, 0x12, 0x78, 0x56 });
    const Case cases[] = {
        { "0x03 read, 2 registers", Once("V", 5, 2, 3, 80), Bytes({ 0x01, 0x83, 0x04, 0x12, 0x34, 0xAB, 0xCD }) },
        { "0x01 read, 2 coil bytes", Once("Y", 8, 2, 4, 81), Bytes({ 0x01, 0x81, 0x02, 0xFF, 0xFF }) },
        { "0x05 write", coil, Bytes({ 0x01, 0x85, 0x06, 0x03, 0xFF, 0x00 }) },
        { "0x06 write", Write("V", 100, 7, 84), Bytes({ 0x01, 0x86, 0x02, 0x64, 0x12, 0x34 }) },
        { "0x10 write", registers, Bytes({ 0x01, 0x90, 0x02, 0x64, 0x00, 0x02 }) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDriver(info, &RecordCallback);
        info.callbackContext = 42;
        Callbacks().clear();
        Queue(c.entry.rwMode == 1 ? PLC_driver.writeList : PLC_driver.onceList, c.entry);
        const int t = c.entry.requestType;
        for (int attempt = 0; attempt <= info.retryLimit; ++attempt) {
            Protocol *p = ComCommunication();
            if (p == nullptr) {
                ADD_FAILURE() << "nothing on the line at attempt " << attempt;
                break;
            }
            QByteArray reply = WithCrc(c.reply);
            EXPECT_EQ(reply.size(), p->replyLength);
            EXPECT_EQ(DataCom(&reply), attempt < info.retryLimit ? LN_DATACOM_RETRY : 11 + t) << "attempt " << attempt;
        }
        EXPECT_TRUE(PLC_driver.writeList.isEmpty() && PLC_driver.onceList.isEmpty());
        EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, t, c.entry.requestId, LN_STATUS_GIVEN_UP } }));
        EXPECT_EQ(PLC_driver.localV[5] | PLC_driver.localV[6], 0);
        EXPECT_EQ(PLC_driver.localY[1] | PLC_driver.localY[2], 0);
    }
}

TEST_F(CycleTest, ARetryLimitOfZeroGivesUpOnTheFirstBadReply)
{
    info.retryLimit = 0;
    RW_VAR block = Var("V", 0, 1);
    AddListReadVar(&block);
    Protocol *p = ComCommunication();
    ASSERT_NE(p, nullptr);
    // Three bytes and a CRC make 5, against 7 for a one-register reply. A wrong length has its own
    // code, 71 here, and with no retries allowed it comes at once.
    QByteArray wrongLength = WithCrc(Bytes({1, 3, 0}));
    EXPECT_EQ(DataCom(&wrongLength), 71);
}

TEST_F(CycleTest, ARecoveredRequestLeavesTheNextOneItsFullRetries)
{
    info.retryLimit = 1;
    for (const char *area : { "V", "AQ" }) {
        RW_VAR block = Var(area, 0, 1);
        AddListReadVar(&block);
    }
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY);
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(info.failCount, 0);
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY) << "the second request must get its own retry";
    EXPECT_EQ(Silence(), 41);
}

TEST_F(CycleTest, OneHostRequestCutIntoPiecesCallsBackOnceAfterTheLastPiece)
{
    for (int piece = 0; piece < 3; ++piece)
        Queue(PLC_driver.onceList, Once("V", 10 * piece, 10, 4, 9));
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_TRUE(Callbacks().empty());
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 4, 9, LN_STATUS_COMPLETED } }));
    EXPECT_EQ(PLC_driver.currentVar.address, 20);
}

TEST_F(CycleTest, ABroadcastWriteCompletesOnSilence)
{
    Queue(PLC_driver.writeList, Write("V", 10, 6, 1, 0));
    Protocol *p = ComCommunication();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->replyLength, 0);
    QByteArray none;
    EXPECT_EQ(DataCom(&none), LN_DATACOM_GOOD);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 6, 1, LN_STATUS_COMPLETED } }));
}

TEST_F(CycleTest, ScanCompletesOneFinishedRequestAfterAsManyAsThereAreBlocks)
{
    for (int i = 0; i < 4; ++i) {
        RW_VAR block = Var("V", 10 * i, 1);
        AddListReadVar(&block);
    }
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY);
    EXPECT_EQ(info.scanComplete, 0);
    for (int finished = 1; finished <= 4; ++finished) {
        ASSERT_EQ(Exchange(), LN_DATACOM_GOOD);
        EXPECT_EQ(info.scanComplete, 0) << "after " << finished;
    }
    ASSERT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(info.scanComplete, 1);
    EXPECT_EQ(PLC_driver.roundCount, 0);
}

TEST_F(CycleTest, ABadExchangeAfterAFinishedScanClearsIt)
{
    RW_VAR block = Var("V", 0, 1);
    AddListReadVar(&block);
    ASSERT_EQ(Exchange(), LN_DATACOM_GOOD);
    ASSERT_EQ(Exchange(), LN_DATACOM_GOOD);
    ASSERT_EQ(info.scanComplete, 1);
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY);
    EXPECT_EQ(info.scanComplete, 0);
    EXPECT_EQ(PLC_driver.roundCount, 0);
}

TEST_F(CycleTest, NothingToSendGivesNullAndCompletesTheScan)
{
    // Cleared first, so that the 1 found below must come from the call itself.
    info.scanComplete = 0;
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(info.scanComplete, 1);
    EXPECT_EQ(PLC_driver.currentKind, 100);
}

TEST_F(CycleTest, TheFrameOnTheLineIsReturnedUntilDataComFinishesIt)
{
    RW_VAR block = Var("V", 0, 1);
    AddListReadVar(&block);
    Protocol *first = ComCommunication();
    ASSERT_NE(first, nullptr);
    // Copied by value, because both calls return the same pointer and comparing its frame with
    // itself would prove nothing.
    const QByteArray frame = first->frame;
    Protocol *second = ComCommunication();
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->frame, frame);
    // The second call must not queue the request again, or one entry would go out twice.
    EXPECT_EQ(PLC_driver.sendQueue.size(), 1);
}

TEST_F(CycleTest, DataComWithNothingOnTheLineChangesNothing)
{
    QByteArray reply = Bytes({1, 3, 0});
    info.failCount = 0;
    info.scanComplete = 1;
    EXPECT_EQ(DataCom(&reply), LN_DATACOM_RETRY);
    EXPECT_EQ(DataCom(nullptr), LN_DATACOM_RETRY);
    EXPECT_EQ(info.failCount, 0);
    EXPECT_EQ(info.scanComplete, 1);
}

TEST_F(CycleTest, FinishingWithoutACallbackRegisteredIsHarmless)
{
    RegistCallBackFuncIntf(nullptr, 0);
    Queue(PLC_driver.writeList, Write("V", 1, 0, 1));
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// Entries for which no frame can be built must not hold up their list.
TEST_F(CycleTest, UnsendableEntriesAreDroppedAndReportedAsGivenUp)
{
    RW_VAR tooLong = Write("V", 0, 0, 2);
    tooLong.length = 124;
    Queue(PLC_driver.writeList, Write("X", 3, 0, 1));
    Queue(PLC_driver.writeList, tooLong);
    Queue(PLC_driver.writeList, Write("V", 7, 0, 3));
    Queue(PLC_driver.onceList, Once("x", 0, 1, 5, 50));
    Queue(PLC_driver.onceList, Once("V", 9, 1, 5, 51));

    std::vector<std::string> sent;
    EXPECT_EQ(Exchange(&sent), LN_DATACOM_GOOD);
    EXPECT_EQ(Exchange(&sent), LN_DATACOM_GOOD);
    EXPECT_EQ(sent, (std::vector<std::string>{ "V7", "V9" }));
    const std::vector<CallbackRecord> expected = {
        { 42, 0, 1, LN_STATUS_GIVEN_UP },  { 42, 0, 2, LN_STATUS_GIVEN_UP },   { 42, 0, 3, LN_STATUS_COMPLETED },
        { 42, 5, 50, LN_STATUS_GIVEN_UP }, { 42, 5, 51, LN_STATUS_COMPLETED },
    };
    EXPECT_EQ(Callbacks(), expected);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.onceList.isEmpty());
}

// The request is reported once, after its last piece, and not as completed:
// one of its pieces never went out.
TEST_F(CycleTest, AnUnsendablePieceDoesNotReportARequestWhoseOtherPiecesWait)
{
    Queue(PLC_driver.onceList, Once("V", 0, 200, 5, 60));
    Queue(PLC_driver.onceList, Once("V", 200, 10, 5, 60));
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 5, 60, LN_STATUS_GIVEN_UP } }));
}

// Status 1 means every piece was done: a piece given up earlier makes the
// request's one callback report it given up, even when its last piece succeeds.
TEST_F(CycleTest, ARequestWithAGivenUpPieceIsReportedGivenUp)
{
    info.retryLimit = 0;
    for (int piece = 0; piece < 2; ++piece)
        Queue(PLC_driver.writeList, Write("V", piece, 0, 8));
    Queue(PLC_driver.writeList, Write("V", 5, 0, 9));
    EXPECT_EQ(Silence(), 41);
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Callbacks(),
              (std::vector<CallbackRecord>{ { 42, 0, 8, LN_STATUS_GIVEN_UP }, { 42, 0, 9, LN_STATUS_COMPLETED } }));

    // The identity is free again: a new request under it reports its own outcome.
    Queue(PLC_driver.writeList, Write("V", 0, 0, 8));
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Callbacks().back(), (CallbackRecord{ 42, 0, 8, LN_STATUS_COMPLETED }));
}

TEST_F(CycleTest, AnUnsendableCyclicBlockLeavesTheRound)
{
    // Distinct identities: a callback for the dropped block cannot hide behind the kept one.
    RW_VAR bad = Var("V", 0, 0);
    bad.requestId = 7;
    RW_VAR good = Var("V", 10, 1);
    AddListReadVar(&bad);
    AddListReadVar(&good);
    std::vector<std::string> sent;
    EXPECT_EQ(Exchange(&sent), LN_DATACOM_GOOD);
    EXPECT_EQ(Exchange(&sent), LN_DATACOM_GOOD);
    EXPECT_EQ(sent, (std::vector<std::string>{ "V10", "V10" }));
    EXPECT_EQ(PLC_driver.readList.size(), 1);
    EXPECT_TRUE(Callbacks().empty());
}

TEST_F(CycleTest, EachSetRegisterDataCallIsReportedOnceUnderItsOwnIdentity)
{
    info.maxBlockLength = 2;
    QString v("V");
    QByteArray values = Bytes({1, 0, 2, 0, 3, 0, 4, 0, 5, 0});
    EXPECT_EQ(SetRegisterData(&v, 10, 1, &values, 5), 3);
    EXPECT_EQ(SetRegisterData(&v, 20, 1, &values, 1), 4);
    const int first = PLC_driver.writeList.first().requestId;
    EXPECT_GE(first, 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Exchange(), LN_DATACOM_GOOD);
    EXPECT_EQ(Callbacks(), (std::vector<CallbackRecord>{ { 42, 0, first, LN_STATUS_COMPLETED },
                                                         { 42, 0, first + 1, LN_STATUS_COMPLETED } }));
    EXPECT_EQ(plc.registers[0x0200 + 14], 5);
    EXPECT_EQ(plc.registers[0x0200 + 20], 1);
}

TEST_F(CycleTest, AWriteBuiltWhileTheLinkIsUpReachesTheMirror)
{
    QString v("V");
    QByteArray values = Bytes({0x34, 0x12});
    SetRegisterData(&v, 3, 1, &values, 1);
    // While the link is up, queuing alone leaves the mirror as it was. The value appears once
    // ComCommunication picks the write.
    EXPECT_EQ(PLC_driver.localV[3], 0);
    ASSERT_NE(ComCommunication(), nullptr);
    EXPECT_EQ(PLC_driver.localV[3], 0x1234);
}

// The value of a write reaches the mirror when the cycle chooses it, and only
// while the link is up; the frame builder itself never touches the mirror.
TEST_F(CycleTest, AChosenWriteShowsItsValueOnlyWhileTheLinkIsUp)
{
    for (bool down : { true, false }) {
        SCOPED_TRACE(down ? "link down" : "link up");
        // Called again by hand so that the second pass starts from a reset driver and not from the
        // values the first one left.
        SetUp();
        RW_VAR word = Write("V", 10, 1, 1);
        word.length = 2;
        word.data = Bytes({ 0x34, 0x12, 0x78, 0x56 });
        RW_VAR bit = Write("Y", 5, 1, 2);
        bit.data = Bytes({ 1 });
        RW_VAR input = Write("AI", 3, 1, 3);  // no write function on the line
        input.data = Bytes({ 0xCD, 0xAB });
        for (const RW_VAR &w : { word, bit, input })
            Queue(PLC_driver.writeList, w);
        PLC_driver.linkDown = down;
        int frames = 0;
        for (int i = 0; i < 3; ++i) {
            if (ComCommunication())
                ++frames;
            // Takes the frame off the line without an answer, so that the next call has to choose
            // a new entry instead of returning the same one.
            PLC_driver.sendQueue.clear();
            // A chosen write stays at the head of the list until DataCom finishes it, so it is
            // removed here. The AI write has already been dropped as unsendable, and removeFirst
            // must not be called on an empty list.
            if (!PLC_driver.writeList.isEmpty())
                PLC_driver.writeList.removeFirst();
        }
        // The register and the coil write give a frame each, the AI write none. Its value still
        // reaches the mirror below when the link is up.
        EXPECT_EQ(frames, 2);
        EXPECT_EQ(PLC_driver.localV[10], down ? 0 : 0x1234);
        EXPECT_EQ(PLC_driver.localV[11], down ? 0 : 0x5678);
        // Y5 is bit 5 of the first byte, 0x20.
        EXPECT_EQ(PLC_driver.localY[0], down ? 0 : 0x20);
        EXPECT_EQ(PLC_driver.localAI[3], down ? 0 : 0xABCD);
    }
}

// A failure in mid-pass starts the pass again: scanComplete waits until every
// block has been read once more after it.
TEST_F(CycleTest, AFailureInMidPassRestartsThePass)
{
    for (int i = 0; i < 4; ++i) {
        RW_VAR block = Var("V", 10 * i, 1);
        AddListReadVar(&block);
    }
    ASSERT_EQ(info.scanComplete, 0);
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);  // V0
    EXPECT_EQ(Exchange(), LN_DATACOM_GOOD);  // V10
    EXPECT_EQ(Silence(), LN_DATACOM_RETRY);  // V20 fails once and stays on the line
    int finished = 0;
    while (info.scanComplete == 0 && finished < 20) {
        ASSERT_EQ(Exchange(), LN_DATACOM_GOOD);
        ++finished;
    }
    EXPECT_EQ(finished, 5);  // V20, V30, V0, V10 and one more
}
