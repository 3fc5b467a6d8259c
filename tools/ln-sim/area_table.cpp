/*
 * Answers questions about a fixed table of memory areas: which area has a name, how large an image
 * must be, and whether a request falls on memory that exists. Bits and words are separate address
 * spaces, so X and AI can both start at 0. The table is constant, so pointers into it stay valid.
 */
#include "area_table.h"

#include "modbus_rtu.h"

namespace lnsim {

namespace {

// In the driver's order, so the tools list the areas alike.
const std::vector<Area> kAreas = {
    { "X", AreaKind::Bit, 0x0000, 1024, false },
    { "Y", AreaKind::Bit, 0x0600, 1024, true },
    { "M", AreaKind::Bit, 0x0C00, 12288, true },  // 0..12286, widened to whole bytes
    { "SM", AreaKind::Bit, 0x4200, 216, true },   // 0..214, widened to whole bytes
    { "S", AreaKind::Bit, 0x7000, 2048, true },
    { "T", AreaKind::Bit, 0x3C00, 1024, true },
    { "C", AreaKind::Bit, 0x4000, 256, true },
    { "V", AreaKind::Word, 0x0200, 14847, true },
    { "AI", AreaKind::Word, 0x0000, 256, false },
    { "AQ", AreaKind::Word, 0x0100, 256, true },
    { "TCV", AreaKind::Word, 0x3C00, 1024, true },
    { "CCV", AreaKind::Word, 0x4000, 256, true },
    { "SV", AreaKind::Word, 0x4400, 154, true },
};

// The area that holds [address, address + count) in the table the function
// addresses, or null.
const Area *AreaHolding(AreaKind kind, int address, int count)
{
    // The whole span must lie in one area. AI ends where AQ begins, at 256, yet two registers from
    // 255 belong to neither and are refused.
    for (const Area &a : kAreas) {
        if (a.kind == kind && address >= a.base && address + count <= a.base + a.size)
            return &a;
    }
    return nullptr;
}

} // namespace

const std::vector<Area> &Areas()
{
    return kAreas;
}

const Area *FindArea(const std::string &name)
{
    for (const Area &a : kAreas) {
        if (name == a.name)
            return &a;
    }
    return nullptr;
}

int SpaceOf(AreaKind kind)
{
    // Comes to 30720 coils, from S (0x7000 + 2048), and 17562 registers, from SV (0x4400 + 154).
    int end = 0;
    for (const Area &a : kAreas) {
        if (a.kind == kind && a.base + a.size > end)
            end = a.base + a.size;
    }
    return end;
}

bool Supported(int function)
{
    return function == lnmodbus::kReadCoils || function == lnmodbus::kReadHoldingRegisters
        || function == lnmodbus::kWriteSingleCoil || function == lnmodbus::kWriteSingleRegister
        || function == lnmodbus::kWriteMultipleCoils || function == lnmodbus::kWriteMultipleRegisters;
}

int AddressRefusal(const unsigned char *request)
{
    const lnmodbus::FunctionTraits *t = lnmodbus::Traits(lnmodbus::Byte(request, 1));
    if (!t)
        return 0;
    const int address = lnmodbus::Word(request, 2);
    // In a single write the word at byte 4 is the value, not a quantity.
    const int count = t->single ? 1 : lnmodbus::Word(request, 4);
    if (!t->single && (count < 1 || count > t->maxQuantity))
        return 0;
    const Area *area = AreaHolding(t->bits ? AreaKind::Bit : AreaKind::Word, address, count);
    // Reads of X and AI pass; only writes need the writable flag.
    if (!area || (!t->read && !area->writable))
        return lnmodbus::kIllegalDataAddress;
    return 0;
}

} // namespace lnsim
