// The controller's memory: one image per served station, over the areas of
// area_table.h, read and written under one lock by the line (through the
// Modbus layer), by the controller's own program (the demo values) and by
// the tests.
#ifndef LN_SIM_MEMORY_MODEL_H
#define LN_SIM_MEMORY_MODEL_H

#include "area_table.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _modbus_mapping_t modbus_mapping_t;

namespace lnsim {

class MemoryModel
{
public:
    // The first station is the default of every access below.
    explicit MemoryModel(const std::vector<int> &stations);
    ~MemoryModel();
    MemoryModel(const MemoryModel &) = delete;
    MemoryModel &operator=(const MemoryModel &) = delete;

    bool serves(int station) const;
    const std::vector<int> &stations() const { return stations_; }

    // -1 (false for a bit) for an area, address or station it does not have.
    int word(const std::string &area, int address, int station = -1) const;
    bool bit(const std::string &area, int address, bool *found, int station = -1) const;
    void setWord(const std::string &area, int address, int value, int station = -1);
    void setBit(const std::string &area, int address, bool on, int station = -1);

    // The demo values at `ms` since the start, with the local time: a counter
    // in V0 (every 100 ms), the clock in SV0..SV5, an analog ramp in AI0, SM0
    // always on, SM1 a 1 s clock, SM2 a 100 ms clock, and a running light
    // over Y0..Y7.
    void tick(int64_t ms, const int clock[6]);

    // Runs `use` on the images of the given stations (those not served are
    // passed over) under the lock, for the Modbus layer to answer from.
    void with(const std::vector<int> &stations, const std::function<void(modbus_mapping_t *)> &use);

private:
    struct Image;
    Image *image(int station) const;

    std::vector<int> stations_;
    std::map<int, std::unique_ptr<Image>> images_;
    mutable std::mutex lock_;
};

} // namespace lnsim

#endif
