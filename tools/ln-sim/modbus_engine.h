// The Modbus layer of ln-sim: libmodbus checks each request and answers it
// from the memory. libmodbus never opens the line: it reads the frames lifted
// off it from one end of a socket pair and writes its replies there, so a
// reply can be held back or damaged before it goes out.
#ifndef LN_SIM_MODBUS_ENGINE_H
#define LN_SIM_MODBUS_ENGINE_H

#include "memory_model.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _modbus modbus_t;

namespace lnsim {

class ModbusEngine
{
public:
    ModbusEngine() = default;
    ~ModbusEngine();
    ModbusEngine(const ModbusEngine &) = delete;
    ModbusEngine &operator=(const ModbusEngine &) = delete;

    bool setUp(int baud, std::string *error);

    enum class Outcome { Lost, Refused, Done };
    // Carries out a request with a good CRC on the images of `stations` (one
    // station, or for a broadcast every one not silent), or refuses it with
    // `exception` when that is not 0. Lost: it could not be handed over;
    // Refused: libmodbus found it malformed; Done: *reply holds the answer
    // (empty for a broadcast).
    Outcome answer(const std::vector<uint8_t> &request, const std::vector<int> &stations, int exception,
                   MemoryModel &memory, std::vector<uint8_t> *reply);

private:
    int pair_[2] = { -1, -1 };  // [0] ours, [1] libmodbus's
    modbus_t *ctx_ = nullptr;
};

} // namespace lnsim

#endif
