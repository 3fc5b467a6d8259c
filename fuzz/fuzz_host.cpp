// The host data interface: a byte-coded sequence of settings changes, list
// builders, mirror reads and writes and cycle steps, in both mirror modes and
// both write modes, with the cycle's invariants checked after every step.
#include "harness.h"

namespace {

// Keeps one input's memory and time bounded: the per-station cache grows by
// one record per key ever met, so large multi-station accesses are capped once
// it is big. Huge and negative counts still reach the driver, which must
// refuse them before it allocates anything.
const int kCacheBudget = 40000;
// Used as a modulus, so a rebuild gets 0 to 23 keys; a byte of 24 gives none, which exercises the
// empty rebuild.
const int kMaxVariables = 24;

// One input's run: the reader and the line follower live here, while the lists and mirror are in
// the global PLC_driver and outlast the object. Fields are read one per statement, which fixes the
// order in which input bytes are consumed; reordering them changes what a saved input means.
struct Session
{
    fz::Reader in;
    fz::Line line;
    int serial = 1;

    Session(const uint8_t *data, size_t size) : in(data, size) {}

    // A reference, not a copy: OnFinish and Line::Answer read the same record, so their checks
    // follow a change at once.
    ComInfo &Info() { return fz::TheHost().info; }

    int Count()
    {
        const int count = in.Count();
        // Only large positive counts are cut, 100 to 4 and 32 to 0; negative ones pass through
        // unchanged.
        if (Info().multiStation != 0 && PLC_driver.extendList.size() > kCacheBudget && count > 16)
            return count % 16;
        return count;
    }

    // The host changes its settings in place, as a host does between sessions,
    // and hands the record over again.
    void Settings()
    {
        ComInfo &c = Info();
        const uint8_t which = in.U8();
        switch (which % 7) {
        case 0: c.maxBlockLength = in.Int(); break;
        case 1: c.defaultStation = in.Station(); break;
        // Gives -1 to 3. Line counts a negative limit as 0 retries, so one try is still allowed.
        case 2: c.retryLimit = static_cast<int>(in.U8() % 5) - 1; break;
        case 3: c.multiStation = in.U8() % 3 == 0; break;
        case 4: c.writeMode = in.U8() % 3 == 0 ? 0 : 2; break;
        case 5: c.hostRef1 = in.Int(); c.hostRef2 = in.Int(); break;
        default: c.callbackContext = in.Int(); break;
        }
        // This can happen while a request is being retried. Line keeps the largest limit it has
        // seen for that request, so lowering 3 to 0 midway still allows four tries.
        SetComInfo(&c);
    }

    void Rebuild()
    {
        QList<Keyboard> keys;
        const int n = in.U8() % kMaxVariables;
        for (int i = 0; i < n; ++i) {
            Keyboard k = Keyboard();
            k.areaName = in.Area();
            k.address = in.Int();
            k.length = in.Count();
            // The cast keeps only the low byte, so 256 becomes station 0 here; out-of-range
            // stations reach the driver through Entry() and Set() instead.
            k.station = static_cast<unsigned char>(in.Station());
            if (in.U8() > 200)
                k.auxText = QString::fromUtf8(in.Bytes(4));
            keys.append(k);
        }
        const int r = ReCreatReadVarList(keys);
        FZ_CHECK(r == PLC_driver.readList.size(), "ReCreatReadVarList gave %d for %d blocks", r,
                 PLC_driver.readList.size());
        if (keys.isEmpty())
            FZ_CHECK(r == 0, "an empty rebuild left %d blocks", r);
        // Without this, a block on the line during the rebuild would fail the check that a
        // finished block moves to the end of the list. Poll() clears the mark when the next
        // request goes out.
        line.NoteRebuild();
    }

    RW_VAR Entry(int rwMode)
    {
        RW_VAR v = RW_VAR();
        v.areaName = in.Area();
        v.address = in.Int();
        v.length = in.Count();
        v.station = in.Station();
        v.requestType = in.U8() % 14;
        v.requestId = in.U8() % 4;
        const uint8_t odd = in.U8();
        // Bytes 240 to 255 replace the fitting mode with 0 to 3, so 241 puts mode 1 even into a
        // read list.
        v.rwMode = odd < 240 ? rwMode : odd % 4;
        v.spare2 = serial++;
        v.data = in.Bytes(in.U8() % 16);
        return v;
    }

    void AddOnce()
    {
        RW_VAR v = Entry(0);
        const int before = PLC_driver.onceList.size();
        // Taken before the call, because the driver receives a pointer to the entry.
        const bool negative = v.address < 0;
        const int r = AddListOnceReadVar(&v);
        fz::CheckListBounds();
        if (negative)
            FZ_CHECK(r == 0 && PLC_driver.onceList.size() == before, "a negative one-shot address was taken");
        FZ_CHECK(r == 0 || r == PLC_driver.onceList.size(), "AddListOnceReadVar gave %d for %d entries", r,
                 PLC_driver.onceList.size());
    }

    void AddWrite()
    {
        RW_VAR v = Entry(1);
        const int before = PLC_driver.writeList.size();
        // The result must be the list's new length, 1 for the first entry. On a full list it stays
        // at kListCapacity, which is why the check takes the minimum.
        const int r = AddListWriteVar(&v);
        fz::CheckListBounds();
        // A station no frame can name is refused, and nothing is appended.
        if (v.station < 0 || v.station > 255)
            FZ_CHECK(r == 0 && PLC_driver.writeList.size() == before, "AddListWriteVar took station %d", v.station);
        else
            FZ_CHECK(r == PLC_driver.writeList.size() && r == std::min(before + 1, kListCapacity),
                     "AddListWriteVar gave %d, %d before", r, before);
    }

    void AddRead()
    {
        // Cyclic entries return to the end of their list after each turn instead of leaving, so
        // repeated adds would pile up. At the limit the step consumes no further input.
        if (PLC_driver.readList.size() < 256) {
            RW_VAR v = Entry(0);
            AddListReadVar(&v);
        }
    }

    void Set()
    {
        QString area = in.Area();
        const int address = in.Int();
        const int station = in.Station();
        // The buffer's size, 0 to 39 bytes, is drawn independently of the count, so it may hold
        // fewer values than the call asks to write.
        QByteArray values = in.Bytes(in.U8() % 40);
        const int count = Count();
        const QByteArray given = values;
        const int writesBefore = PLC_driver.writeList.size();
        const int r = SetRegisterData(&area, address, station, &values, count);
        fz::CheckListBounds();
        FZ_CHECK(values == given, "SetRegisterData changed the host's values");
        if (address < 0)
            FZ_CHECK(r == 0 && PLC_driver.writeList.size() == writesBefore, "a negative write address was taken");
        if (Info().writeMode != 2) {
            FZ_CHECK(r == 0 || r == 1, "mirror-only write gave %d", r);
            FZ_CHECK(PLC_driver.writeList.size() == writesBefore, "a mirror-only write was queued");
            if (r == 1)
                CheckWritten(area, address, station, given, count);
        } else {
            FZ_CHECK(r >= 0 && r <= kListCapacity, "SetRegisterData gave %d", r);
            FZ_CHECK(r == 0 || r == PLC_driver.writeList.size(), "SetRegisterData gave %d for %d records", r,
                     PLC_driver.writeList.size());
        }
    }

    // A mirror-only write in single-station mode shows in the next read.
    void CheckWritten(const QString &area, int address, int station, const QByteArray &values, int count)
    {
        // The read-back is predictable only for a known area, a positive count and a range inside
        // the mirror. The sum is 64-bit because address and count can each be near INT_MAX.
        const fz::Area *a = fz::AreaNamed(area);
        if (!a || count <= 0 || Info().multiStation != 0 || static_cast<qint64>(address) + count > a->capacity)
            return;
        QByteArray got;
        FZ_CHECK(fz::CheckedGet(area, address, station, got, count) == 1, "read-back refused");
        if (a->bits) {
            // Only the value 1 sets a bit, so a given 2 must read back as 0. Positions beyond the
            // supplied values are not compared.
            for (int i = 0; i < count && i < values.size(); ++i)
                FZ_CHECK(got.at(i) == (values.at(i) == 1 ? 1 : 0), "%s bit %d after a mirror write", a->name,
                         address + i);
        } else {
            // Only whole registers are compared: with three bytes given, register 0 is checked and
            // the odd byte ignored.
            for (int k = 0; k < count && 2 * k + 1 < values.size(); ++k)
                FZ_CHECK(got.mid(2 * k, 2) == values.mid(2 * k, 2), "%s register %d after a mirror write", a->name,
                         address + k);
        }
    }

    void Get()
    {
        QString area = in.Area();
        const int address = in.Int();
        const int station = in.Station();
        // Prefilled so that CheckedGet can see stray writes: reading two registers into 10 bytes
        // may change the first four, and the last six must stay.
        QByteArray values = in.Bytes(in.U8() % 24);
        fz::CheckedGet(area, address, station, values, Count());
    }

    void Answer()
    {
        // ReplyFor needs a frame to answer. With none on the line, the empty reply checks that
        // DataCom returns 0.
        if (!line.OnLine()) {
            line.Answer(QByteArray());
            return;
        }
        line.Answer(fz::ReplyFor(line.Sent(), in));
    }

    // A run of exchanges with well-formed replies, or with silence, to drain
    // the lists and to drive requests through their retries.
    void Run()
    {
        const uint8_t how = in.U8();
        const int n = 1 + how % 64;
        // The same byte sets length and silence, so silent runs last 33 to 64 exchanges: 224 gives
        // 1 + 32.
        const bool silent = how >= 224;
        for (int i = 0; i < n; ++i) {
            Protocol *p = line.Poll();
            if (!p) {
                line.PollUntilIdle();
                return;
            }
            QByteArray none;
            // Once the input is used up, ReplyFor reads shape 0 and builds a correctly framed,
            // zero-filled reply, so a run can go on without input.
            line.Answer(silent ? none : fz::ReplyFor(*p, in));
        }
    }

    void Step()
    {
        // Polling and answering are separate steps, so host calls can fall between a frame and its
        // reply. Remainders 10 and 11 both choose Run().
        switch (in.U8() % 12) {
        case 0: Settings(); break;
        case 1: Rebuild(); break;
        case 2: AddOnce(); break;
        case 3: AddWrite(); break;
        case 4: Set(); break;
        case 5: Get(); break;
        case 6: line.Poll(); break;
        case 7: Answer(); break;
        case 8: AddRead(); break;
        case 9: line.PollUntilIdle(); break;
        default: Run(); break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Session s(data, size);
    const uint8_t setup = s.in.U8();
    ComInfo settings = ComInfo();
    settings.maxBlockLength = 1 + s.in.U8() % 130;
    settings.defaultStation = 1;
    // The low two bits of setup give -1 to 2, bit 2 the mirror mode and bit 3 the write mode: 13
    // means no retries, multi-station and mirror-only writes.
    settings.retryLimit = static_cast<int>(setup % 4) - 1;
    settings.multiStation = (setup >> 2) & 1;
    settings.writeMode = (setup >> 3) & 1 ? 0 : 2;
    settings.callbackContext = 9;
    fz::ResetDriver(settings);
    // The step limit bounds the time, since a single Run() step can make 64 exchanges.
    for (int steps = 0; steps < 96 && !s.in.Empty(); ++steps)
        s.Step();
    return 0;
}
