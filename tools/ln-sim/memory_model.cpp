/*
 * Keeps a libmodbus mapping for each served station. Access by area name goes through Place(),
 * which checks the address, and image(), which finds the station; the area's base plus the address
 * is then the index into the mapping. The set of images is fixed by the constructor, so look-ups
 * need no lock, while lock_ guards the contents of all images.
 */
#include "memory_model.h"

#include <modbus.h>

namespace lnsim {

// Owns its mapping, so it must not be copied: two owners would free it twice. Only coils and
// holding registers exist; both input tables have size 0.
struct MemoryModel::Image
{
    modbus_mapping_t *map = nullptr;
    Image() { map = modbus_mapping_new(SpaceOf(AreaKind::Bit), 0, SpaceOf(AreaKind::Word), 0); }
    ~Image() { modbus_mapping_free(map); }
};

MemoryModel::MemoryModel(const std::vector<int> &stations) : stations_(stations)
{
    // image() relies on a first station being there.
    if (stations_.empty())
        stations_.push_back(1);
    for (int s : stations_)
        images_[s].reset(new Image);
}

// Defined here because unique_ptr needs the complete Image to delete it.
MemoryModel::~MemoryModel() = default;

bool MemoryModel::serves(int station) const
{
    return images_.count(station) != 0;
}

MemoryModel::Image *MemoryModel::image(int station) const
{
    if (station < 0)
        station = stations_.front();
    auto it = images_.find(station);
    return it == images_.end() ? nullptr : it->second.get();
}

namespace {

// The area, if it is of this kind and holds the address.
const Area *Place(const std::string &name, AreaKind kind, int address)
{
    const Area *a = FindArea(name);
    // With size 100, address 99 is the last one found.
    return a && a->kind == kind && address >= 0 && address < a->size ? a : nullptr;
}

} // namespace

int MemoryModel::word(const std::string &area, int address, int station) const
{
    const Area *a = Place(area, AreaKind::Word, address);
    Image *s = image(station);
    // -1 cannot be mistaken for a value, as registers hold 0..65535.
    if (!a || !s)
        return -1;
    std::lock_guard<std::mutex> g(lock_);
    return s->map->tab_registers[a->base + address];
}

bool MemoryModel::bit(const std::string &area, int address, bool *found, int station) const
{
    const Area *a = Place(area, AreaKind::Bit, address);
    Image *s = image(station);
    *found = a && s;
    if (!*found)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    return s->map->tab_bits[a->base + address] != 0;
}

void MemoryModel::setWord(const std::string &area, int address, int value, int station)
{
    const Area *a = Place(area, AreaKind::Word, address);
    Image *s = image(station);
    if (!a || !s)
        return;
    std::lock_guard<std::mutex> g(lock_);
    // Keeps the low 16 bits: -1 is stored as 65535, 65536 as 0.
    s->map->tab_registers[a->base + address] = static_cast<uint16_t>(value);
}

void MemoryModel::setBit(const std::string &area, int address, bool on, int station)
{
    const Area *a = Place(area, AreaKind::Bit, address);
    Image *s = image(station);
    if (!a || !s)
        return;
    std::lock_guard<std::mutex> g(lock_);
    s->map->tab_bits[a->base + address] = on ? 1 : 0;
}

void MemoryModel::tick(int64_t ms, const int clock[6])
{
    // One step per 10 ms, 20 s a round: at 15,000 ms ramp is 1500 and AI0 gets 2000 - 1500 = 500.
    const int ramp = static_cast<int>((ms / 10) % 2000);
    const int counter = FindArea("V")->base;
    const int clockRegisters = FindArea("SV")->base;
    const int analog = FindArea("AI")->base;
    const int specialBits = FindArea("SM")->base;
    const int outputs = FindArea("Y")->base;
    // Held over all images, so no request sees a half-written clock.
    std::lock_guard<std::mutex> g(lock_);
    for (auto &entry : images_) {
        modbus_mapping_t *m = entry.second->map;
        // Wraps to 0 after 65,536 steps, about 109 minutes.
        m->tab_registers[counter] = static_cast<uint16_t>(ms / 100);
        for (int i = 0; i < 6; ++i)
            m->tab_registers[clockRegisters + i] = static_cast<uint16_t>(clock[i]);
        m->tab_registers[analog] = static_cast<uint16_t>(ramp < 1000 ? ramp : 2000 - ramp);
        m->tab_bits[specialBits] = 1;
        m->tab_bits[specialBits + 1] = (ms / 500) % 2 == 1;  // blinking at 1 Hz and 10 Hz
        m->tab_bits[specialBits + 2] = (ms / 50) % 2 == 1;
        // At 1,700 ms, 1700 / 500 = 3 lights Y3 alone.
        for (int i = 0; i < 8; ++i)
            m->tab_bits[outputs + i] = (ms / 500) % 8 == i;
    }
}

void MemoryModel::with(const std::vector<int> &stations, const std::function<void(modbus_mapping_t *)> &use)
{
    // Held while `use` runs, so `use` must not call this model's accessors: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(lock_);
    for (int s : stations) {
        if (Image *i = image(s))
            use(i->map);
    }
}

} // namespace lnsim
