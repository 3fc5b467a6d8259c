/*
 * Derives test values from station, area, address and sequence, and keeps a bitmap of the values
 * allowed at each watched address. The constructor lays the watched ranges end to end as slots;
 * marking and checking share one slot lookup and then touch one bit. Bits are never cleared, so a
 * value once allowed stays lawful.
 */
#include "value_book.h"

namespace soak {

namespace {

// 1024 words, 8 KiB a slot; kRanges adds up to 160 slots, so each station costs 1280 KiB.
const int kWordsPerSlot = 65536 / 64;

struct AreaRange
{
    const char *name;
    bool bit;
    bool writable;
    int first;
    int count;
};

// Small ranges keep a poll pass short; bit ranges span two of the driver's
// 8-bit groups, word ranges blocks of the same length in every area, so a
// late reply of one block fits another.
const AreaRange kRanges[] = {
    { "X", true, false, 0, 16 },    { "Y", true, true, 0, 16 },    { "M", true, true, 0, 16 },
    { "S", true, true, 0, 16 },     { "SM", true, true, 16, 16 },  { "T", true, true, 0, 16 },
    { "C", true, true, 0, 16 },     { "AI", false, false, 0, 8 },  { "AQ", false, true, 0, 8 },
    { "V", false, true, 100, 8 },   { "TCV", false, true, 0, 8 },  { "CCV", false, true, 0, 8 },
    { "SV", false, true, 16, 8 },
};

uint32_t Mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

uint32_t AreaCode(const std::string &area)
{
    uint32_t h = 2166136261u;
    for (char c : area)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

uint32_t OriginHash(int station, const std::string &area, int address, uint32_t sequence)
{
    // The inner Mix scatters the place before the sequence goes in, so a step in address and one
    // in sequence do not simply cancel.
    return Mix(Mix(AreaCode(area) ^ (static_cast<uint32_t>(station) << 24) ^ static_cast<uint32_t>(address))
               ^ (sequence * 0x9E3779B9u));
}

} // namespace

std::vector<Watched> WatchedAreas(const std::vector<int> &stations)
{
    std::vector<Watched> out;
    for (int s : stations) {
        for (const AreaRange &r : kRanges)
            out.push_back(Watched{ s, r.name, r.bit, r.writable, r.first, r.count });
    }
    return out;
}

uint16_t OriginValue(int station, const std::string &area, int address, uint32_t sequence)
{
    const uint16_t v = static_cast<uint16_t>(OriginHash(station, area, address, sequence) >> 8);
    // The constructor makes 0 lawful at every watched address, so a stray 0 would go unnoticed; 1
    // takes its place.
    return v == 0 ? 1 : v;
}

int OriginBit(int station, const std::string &area, int address, uint32_t sequence)
{
    return static_cast<int>((OriginHash(station, area, address, sequence) >> 13) & 1);
}

ValueBook::ValueBook(const std::vector<Watched> &watched)
{
    for (const Watched &w : watched) {
        // firstSlot is the total before this range is added: for the first station of WatchedAreas
        // V starts at slot 128, so V103 is slot 131.
        ranges_.push_back(Range{ w, slots_ });
        slots_ += w.count;
    }
    const size_t words = static_cast<size_t>(slots_) * kWordsPerSlot;
    bits_.reset(new std::atomic<uint64_t>[words]);
    for (size_t i = 0; i < words; ++i)
        bits_[i].store(0, std::memory_order_relaxed);
    // What the mirror holds before the first read of an address.
    for (const Range &r : ranges_) {
        for (int a = r.w.first; a < r.w.first + r.w.count; ++a)
            allow(r.w.station, r.w.area, a, 0);
    }
}

int ValueBook::slot(int station, const std::string &area, int address) const
{
    for (const Range &r : ranges_) {
        if (r.w.station == station && r.w.area == area && address >= r.w.first && address < r.w.first + r.w.count)
            return r.firstSlot + address - r.w.first;
    }
    return -1;
}

bool ValueBook::watches(int station, const std::string &area, int address) const
{
    return slot(station, area, address) >= 0;
}

// The value picks a bit within the slot: 130 is bit 2 of word 2. fetch_or keeps the marks other
// threads make in the same word meanwhile. Unwatched places and values outside 0 to 65535 are
// dropped silently.
void ValueBook::allow(int station, const std::string &area, int address, int value)
{
    const int s = slot(station, area, address);
    if (s < 0 || value < 0 || value > 0xFFFF)
        return;
    bits_[static_cast<size_t>(s) * kWordsPerSlot + value / 64].fetch_or(uint64_t(1) << (value % 64));
}

// Also false for an unwatched place; watches() tells the two cases apart.
bool ValueBook::lawful(int station, const std::string &area, int address, int value) const
{
    const int s = slot(station, area, address);
    if (s < 0 || value < 0 || value > 0xFFFF)
        return false;
    return (bits_[static_cast<size_t>(s) * kWordsPerSlot + value / 64].load() >> (value % 64)) & 1;
}

} // namespace soak
