// Writes the fuzzers' seed inputs, one file per worked example, in the byte
// coding that the targets read (see harness.h, Reader). Run it after a change
// of that coding: fuzz_seeds <folder>, which gets reply/, host/ and editor/.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

// The inverse of the targets' Reader.
class Writer
{
public:
    Writer &U8(int v)
    {
        bytes_.append(static_cast<char>(v & 0xFF));
        return *this;
    }
    Writer &U16(int v) { return U8(v).U8(v >> 8); }
    Writer &Raw(std::initializer_list<int> bytes)
    {
        for (int b : bytes)
            U8(b);
        return *this;
    }
    // Small numbers are one byte; others take the two-byte form.
    Writer &Int(int v)
    {
        if (v >= 0 && v < 40)
            return U8(v);
        return U8(150).U16(v);
    }
    // Lengths and counts: small ones are one byte, others the two-byte form.
    Writer &Count(int v)
    {
        if (v >= 0 && v < 40)
            return U8(v);
        return U8(246).U16(v);
    }
    Writer &Station(int s) { return U8(s); }  // 0 to 3
    Writer &Area(const char *name)
    {
        static const char *const kNames[] = { "X", "Y", "M", "SM", "S", "T", "C", "AI", "AQ", "V", "TCV", "CCV", "SV" };
        for (int i = 0; i < 13; ++i) {
            if (std::string(kNames[i]) == name)
                return U8(i);
        }
        return U8(230);  // the first name that is no area
    }
    const QByteArray &Bytes() const { return bytes_; }

private:
    QByteArray bytes_;
};

bool Save(const QString &dir, const char *name, const Writer &w)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(w.Bytes()) != w.Bytes().size()) {
        fprintf(stderr, "fuzz_seeds: cannot write %s\n", qPrintable(f.fileName()));
        return false;
    }
    return true;
}

// fuzz_reply: settings, one request, then reply shapes (0 the right reply,
// 4 silence, 6 one byte changed).
enum ReplyKind { CyclicAdded = 0, Write = 1, OnceRead = 2, CyclicPlanned = 3 };

Writer Request(ReplyKind kind, bool multi, int maxBlock, const char *area, int address, int length, int station,
               std::initializer_list<int> data, int rwMode)
{
    Writer w;
    const int retries = 2 + 1;  // retryLimit 2
    w.U8((kind << 4) | (multi ? 8 : 0) | (retries << 1));
    w.Int(maxBlock).Area(area).Int(address).Count(length).Station(station).U8(3).U8(7);
    w.U8(static_cast<int>(data.size())).Raw(data);
    w.U8(rwMode);
    return w;
}

bool ReplySeeds(const QString &dir)
{
    bool ok = true;
    // Read requests of every kind and the replies they expect.
    ok &= Save(dir, "read-M-16-2", Request(CyclicAdded, false, 10, "M", 16, 2, 1, {}, 0).Raw({0, 0x0F, 0xA0}));
    ok &= Save(dir, "read-X-0-4", Request(CyclicAdded, false, 10, "X", 0, 4, 1, {}, 0).Raw({0, 1, 2, 3, 4}));
    ok &= Save(dir, "read-V-100-10",
               Request(CyclicAdded, false, 10, "V", 100, 10, 1, {}, 0)
                   .Raw({0, 0x12, 0x34, 0xAB, 0xCD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    ok &= Save(dir, "read-AI-0-4-station2",
               Request(CyclicAdded, true, 10, "AI", 0, 4, 2, {}, 0).Raw({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    ok &= Save(dir, "read-Y-8-2-multi", Request(CyclicAdded, true, 10, "Y", 8, 2, 3, {}, 0).Raw({0, 0x81, 0x00}));
    ok &= Save(dir, "read-AQ-5-1-multi", Request(CyclicAdded, true, 10, "AQ", 5, 1, 2, {}, 0).Raw({0, 0x12, 0x34}));
    ok &= Save(dir, "read-V-retries",
               Request(CyclicAdded, false, 10, "V", 100, 2, 1, {}, 0).Raw({4, 6, 2, 0, 0, 0, 0, 4, 4}));
    ok &= Save(dir, "read-broadcast", Request(CyclicAdded, false, 10, "V", 0, 1, 0, {}, 0).Raw({4}));
    // Writes.
    ok &= Save(dir, "write-Y-5-on", Request(Write, false, 10, "Y", 5, 1, 1, {1}, 1).Raw({0}));
    ok &= Save(dir, "write-Y-5-off", Request(Write, false, 10, "Y", 5, 1, 1, {0}, 1).Raw({0}));
    ok &= Save(dir, "write-V-10-1", Request(Write, false, 10, "V", 10, 1, 1, {0x34, 0x12}, 1).Raw({0}));
    ok &= Save(dir, "write-V-10-2", Request(Write, false, 10, "V", 10, 2, 1, {0x34, 0x12, 0x78, 0x56}, 1).Raw({0}));
    ok &= Save(dir, "write-V-broadcast", Request(Write, false, 10, "V", 10, 1, 0, {1, 0}, 1).Raw({4}));
    ok &= Save(dir, "write-X-unsendable", Request(Write, false, 10, "X", 3, 1, 1, {1}, 1).Raw({0}));
    // One-shot reads, widened and cut.
    ok &= Save(dir, "once-M-6-4", Request(OnceRead, false, 10, "M", 6, 4, 1, {}, 0).Raw({0, 0x40, 0x01}));
    ok &= Save(dir, "once-X-0-200",
               Request(OnceRead, false, 10, "X", 0, 200, 1, {}, 0).Raw({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0}));
    ok &= Save(dir, "once-V-100-25", Request(OnceRead, false, 10, "V", 100, 25, 1, {}, 0).Raw({0, 0, 0}));
    // Variables planned into blocks.
    ok &= Save(dir, "planned-X-0-40", Request(CyclicPlanned, false, 4, "X", 0, 40, 1, {}, 0).Raw({0, 0}));
    ok &= Save(dir, "planned-V-300", Request(CyclicPlanned, false, 125, "V", 100, 300, 1, {}, 0).Raw({0, 0, 0}));
    return ok;
}

// fuzz_host: setup, max block, then steps (0 settings, 1 rebuild, 2 one-shot,
// 3 write entry, 4 SetRegisterData, 5 GetRegisterData, 6 poll, 7 answer,
// 8 cyclic entry, 9 poll until idle, 10 run of exchanges).
Writer HostStart(int retry, bool multi, bool mirrorOnly, int maxBlock)
{
    Writer w;
    w.U8((retry + 1) | (multi ? 4 : 0) | (mirrorOnly ? 8 : 0)).U8(maxBlock - 1);
    return w;
}

Writer &Key(Writer &w, const char *area, int address, int length, int station)
{
    return w.Area(area).Int(address).Count(length).Station(station).U8(0);
}

Writer &Entry(Writer &w, const char *area, int address, int length, int type, int id, int rwMode,
              std::initializer_list<int> data)
{
    w.Area(area).Int(address).Count(length).Station(1).U8(type).U8(id).U8(rwMode);
    return w.U8(static_cast<int>(data.size())).Raw(data);
}

bool HostSeeds(const QString &dir)
{
    bool ok = true;
    {  // The per-area rebuild example, then a round of good replies and a read of the mirror.
        Writer w = HostStart(2, false, false, 4);
        w.U8(1).U8(7);
        Key(w, "V", 10, 1, 1);
        Key(w, "M", 5, 1, 1);
        Key(w, "V", 12, 2, 1);
        Key(w, "M", 3, 1, 1);
        Key(w, "V", 20, 1, 1);
        Key(w, "X", 0, 40, 1);
        Key(w, "AI", 0, 1, 1);
        w.U8(10).U8(11).Raw({0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 0, 1, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0});
        w.U8(5).Area("V").Int(10).Station(1).U8(0).Count(4);
        ok &= Save(dir, "rebuild-per-area", w);
    }
    {  // Per-station rebuild.
        Writer w = HostStart(2, true, false, 4);
        w.U8(1).U8(4);
        Key(w, "V", 10, 1, 2);
        Key(w, "V", 12, 2, 1);
        Key(w, "M", 3, 1, 1);
        Key(w, "V", 11, 1, 2);
        w.U8(10).U8(5).Raw({0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9});
        w.U8(5).Area("V").Int(10).Station(2).U8(0).Count(2);
        ok &= Save(dir, "rebuild-per-station", w);
    }
    {  // Seven writes, seven one-shots and three blocks take turns.
        Writer w = HostStart(2, false, false, 10);
        w.U8(1).U8(3);
        Key(w, "V", 0, 1, 1);
        Key(w, "M", 0, 8, 1);
        Key(w, "AQ", 0, 2, 1);
        for (int i = 0; i < 7; ++i)
            Entry(w.U8(3), "V", i, 1, 1, i, 1, {0x34, 0x12});
        for (int i = 0; i < 7; ++i)
            Entry(w.U8(2), "V", 20 + i, 1, 2, i, 0, {});
        w.U8(10).U8(17);
        for (int i = 0; i < 17; ++i)
            w.Raw({0, 0, 0, 0, 0});
        ok &= Save(dir, "turns", w);
    }
    {  // Host writes through the write list, one of them given up.
        Writer w = HostStart(1, false, false, 2);
        w.U8(4).Area("V").Int(10).Station(1).U8(10).Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).Count(5);
        w.U8(4).Area("Y").Int(5).Station(1).U8(2).Raw({1, 0}).Count(3);
        w.U8(10).U8(230);
        w.U8(10).U8(8).Raw({0, 0, 0, 0, 0, 0, 0, 0});
        w.U8(5).Area("Y").Int(5).Station(1).U8(0).Count(3);
        ok &= Save(dir, "host-writes", w);
    }
    {  // Mirror-only writes and reads in both modes.
        Writer w = HostStart(0, false, true, 10);
        w.U8(4).Area("M").Int(3).Station(1).U8(2).Raw({1, 1}).Count(2);
        w.U8(4).Area("V").Int(0).Station(1).U8(3).Raw({0x34, 0x12, 0x78}).Count(2);
        w.U8(5).Area("V").Int(0).Station(1).U8(8).Raw({9, 9, 9, 9, 9, 9, 9, 9}).Count(1);
        w.U8(0).U8(3).U8(0);  // multi-station on
        w.U8(5).Area("C").Int(5).Station(2).U8(0).Count(6);
        w.U8(4).Area("Y").Int(9).Station(1).U8(1).Raw({1}).Count(1);
        w.U8(5).Area("Y").Int(8).Station(1).U8(0).Count(8);
        ok &= Save(dir, "mirror-only", w);
    }
    {  // A one-shot request split in three, with one callback.
        Writer w = HostStart(2, false, false, 10);
        Entry(w.U8(2), "V", 100, 25, 3, 1, 0, {});
        Entry(w.U8(2), "V", 100, 25, 3, 1, 0, {});
        w.U8(10).U8(4).Raw({0, 0, 0, 0, 0, 0, 0, 0});
        ok &= Save(dir, "once-split", w);
    }
    return ok;
}

// fuzz_editor: op (0 to integer, 1 check, 2 copies), area, then arguments.
bool EditorSeeds(const QString &dir)
{
    bool ok = true;
    Writer w;
    w.U8(1).Area("X").U8(3).Int(0).U8(1).U8(0);          // X 1023: accepted
    w.U8(1).Area("X").U8(4).Int(0).U8(1).U8(0);          // X 1024: range
    w.U8(1).Area("V").U8(23).Int(7).U8(1).U8(1);         // V 14846 + 7
    w.U8(1).Area("M").U8(25).Int(0).U8(0).U8(0);         // M 12286, Chinese
    w.U8(1).Area("V").U8(12).Int(0).U8(1).U8(1);         // empty text
    w.U8(1).Area("V").U8(9).Int(0).U8(1).U8(1);          // blank
    w.U8(1).Area("V").U8(8).Int(0).U8(1).U8(1);          // 12a
    w.U8(1).Area("V").U8(1).Int(0).U8(1).U8(0);          // kind mismatch
    w.U8(1).Area("nope").U8(1).Int(0).U8(1).U8(1);       // unknown area
    w.U8(1).Area("V").U8(17).Int(0).U8(2).U8(1);         // language 2
    w.U8(0).Area("V").U8(2);                             // 0007
    w.U8(0).Area("V").U8(6);                             // -5
    w.U8(2).Area("V").Int(100).Int(3).Int(2).U8(1);      // 102 104 106
    w.U8(2).Area("X").Int(1020).Int(5).Int(1).U8(1);     // stops at 1023
    w.U8(2).Area("SV").Int(150).Int(2).Int(3).U8(0);     // stops at 153
    w.U8(2).Area("M").Int(12286).Int(1).Int(1).U8(1);
    w.U8(2).Area("V").Int(5).Int(0).Int(1).U8(1);        // no copies
    w.U8(2).Area("nope").Int(5).Int(3).Int(1).U8(1);
    w.U8(2).Area("X").Int(1020).Int(5).Int(1).U8(2);     // language 2
    ok &= Save(dir, "examples", w);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    const char *const targets[] = { "reply", "host", "editor" };
    for (const char *t : targets)
        ok &= QDir().mkpath(root + QLatin1Char('/') + QLatin1String(t));
    ok &= ReplySeeds(root + QLatin1String("/reply"));
    ok &= HostSeeds(root + QLatin1String("/host"));
    ok &= EditorSeeds(root + QLatin1String("/editor"));
    return ok ? 0 : 1;
}
