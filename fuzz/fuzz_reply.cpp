// Replies from the line: one request of any kind, area, length and station,
// in either mirror mode, answered by a run of replies shaped by the input.
//
// Input: settings byte, request (kind, area, address, length, station, type,
// rwMode, data), then one reply shape per exchange until the input ends.
#include "harness.h"

namespace {

enum Kind { CyclicAdded, Write, OnceRead, CyclicPlanned };

RW_VAR RequestFrom(fz::Reader &in, int serial)
{
    RW_VAR v = RW_VAR();
    v.areaName = in.Area();
    v.address = in.Int();
    v.length = in.Count();
    v.station = in.Station();
    v.requestType = in.U8() % 14;
    v.requestId = in.U8();
    v.spare2 = serial;
    v.data = in.Bytes(in.U8() % 8);
    return v;
}

void Queue(Kind kind, RW_VAR &v, fz::Reader &in)
{
    const uint8_t odd = in.U8();
    switch (kind) {
    case CyclicAdded:
        v.rwMode = odd < 240 ? 0 : odd % 4;
        AddListReadVar(&v);
        break;
    case Write:
        v.rwMode = odd < 240 ? 1 : odd % 4;
        AddListWriteVar(&v);
        break;
    case OnceRead:
        v.rwMode = odd < 240 ? 0 : odd % 4;
        AddListOnceReadVar(&v);
        break;
    case CyclicPlanned: {
        Keyboard k = Keyboard();
        k.areaName = v.areaName;
        k.address = v.address;
        k.length = v.length;
        k.station = static_cast<unsigned char>(v.station);
        QList<Keyboard> keys;
        keys.append(k);
        ReCreatReadVarList(keys);
        break;
    }
    }
    fz::CheckListBounds();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::Reader in(data, size);
    const uint8_t setup = in.U8();
    ComInfo settings = ComInfo();
    settings.maxBlockLength = in.Int();
    settings.defaultStation = 1 + (setup & 1);
    settings.retryLimit = static_cast<int>((setup >> 1) & 3) - 1;  // -1 to 2
    settings.multiStation = (setup >> 3) & 1;
    settings.writeMode = 2;
    settings.callbackContext = 7;
    fz::ResetDriver(settings);

    const Kind kind = static_cast<Kind>((setup >> 4) & 3);
    RW_VAR request = RequestFrom(in, 1);
    Queue(kind, request, in);

    fz::Line line;
    for (int exchange = 0; exchange < 64 && !in.Empty(); ++exchange) {
        Protocol *p = line.Poll();
        if (!p) {
            line.PollUntilIdle();
            break;
        }
        line.Answer(fz::ReplyFor(*p, in));
    }
    return 0;
}
