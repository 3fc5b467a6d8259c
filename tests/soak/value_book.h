// Every value the controller may lawfully hold at each address the soak
// watches: the value it started with, each value the host tried to write
// there and each value the controller's own program put there. A value read
// back that is not in the book came from somewhere else: a misread.
#ifndef LN_SOAK_VALUE_BOOK_H
#define LN_SOAK_VALUE_BOOK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace soak {

// One area of one station as the soak watches it: addresses [first, first + count).
struct Watched
{
    int station;
    std::string area;
    bool bit;
    bool writable;
    int first;
    int count;
};

// The areas and ranges watched on every station: each area of the
// controller, a small range of each.
std::vector<Watched> WatchedAreas(const std::vector<int> &stations);

// A register value that tells where it belongs: a hash of the station, area
// and address mixed with a sequence number, never 0 (0 is what the mirror
// holds before the first read). Sequence 0 gives the controller's start value.
uint16_t OriginValue(int station, const std::string &area, int address, uint32_t sequence);
int OriginBit(int station, const std::string &area, int address, uint32_t sequence);

class ValueBook
{
public:
    // Sized once for the watched ranges, and every page touched, so the
    // book itself adds nothing to the resident memory after start.
    explicit ValueBook(const std::vector<Watched> &watched);

    bool watches(int station, const std::string &area, int address) const;
    // Marks a value lawful at an address from now on. Call it before the
    // value can reach the controller.
    void allow(int station, const std::string &area, int address, int value);
    bool lawful(int station, const std::string &area, int address, int value) const;

private:
    int slot(int station, const std::string &area, int address) const;  // -1 when not watched

    struct Range
    {
        Watched w;
        int firstSlot;
    };
    std::vector<Range> ranges_;
    int slots_ = 0;
    // One bit per possible 16-bit value and slot (a bit area uses only two).
    std::unique_ptr<std::atomic<uint64_t>[]> bits_;
};

} // namespace soak

#endif
