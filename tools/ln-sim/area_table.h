// The controller's memory as it appears on the line: its thirteen areas, in
// coils and holding registers, and which requests they refuse. Kept apart
// from the driver's own table so that each checks the other
// (tests/integration/test_area_tables.cpp holds the two together).
#ifndef LN_SIM_AREA_TABLE_H
#define LN_SIM_AREA_TABLE_H

#include <string>
#include <vector>

namespace lnsim {

enum class AreaKind { Bit, Word };

// One memory area of the controller as it appears on the line.
struct Area
{
    const char *name;
    AreaKind kind;
    int base;      // first Modbus address (coil or holding register)
    int size;      // number of bits or registers
    bool writable; // X and AI are inputs
};

// The thirteen areas. Bit areas are sized in whole bytes: the controller keeps
// bits in bytes and the host reads them eight at a time.
const std::vector<Area> &Areas();
const Area *FindArea(const std::string &name);

// Coils or holding registers a memory image must hold: up to the end of the
// highest area of the kind.
int SpaceOf(AreaKind kind);

// The functions the controller carries out: coils and holding registers
// only (it has no discrete inputs and no input registers).
bool Supported(int function);

// Illegal data address for a whole request the controller has no memory for
// (or a write to its inputs), else 0. Quantities outside what one frame can
// carry are left to the Modbus layer, which answers them illegal data value.
int AddressRefusal(const unsigned char *request);

} // namespace lnsim

#endif
