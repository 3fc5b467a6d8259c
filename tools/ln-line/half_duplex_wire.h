// The wire between the two ends: each direction's bytes queued for the time
// their last bit arrives, a character apart, with the faults of wire_faults.h
// drawn for each, a misread while the ends' settings differ, and both bytes
// garbled where the two directions overlap (one talker at a time).
#ifndef LN_LINE_HALF_DUPLEX_WIRE_H
#define LN_LINE_HALF_DUPLEX_WIRE_H

#include "line_emulator.h"
#include "wire_faults.h"

#include <cstdint>
#include <deque>

namespace lnline {

// Marks of a byte, as the log writes them.
extern const char *const kClean;  // ""
extern const char *const kGarbled;
extern const char *const kNoise;
extern const char *const kInserted;
extern const char *const kDropped;

// A byte on the wire, due at its receiver at `due` (its last bit).
struct WireByte
{
    int64_t due;
    uint8_t byte;
    const char *mark;  // kClean or one of the marks above
    bool collided;
};

// One direction of the wire: bytes waiting for their time.
struct Direction
{
    char dir;  // 'M' master to slave, 'S' slave to master
    std::deque<WireByte> queue;
    int64_t lastDue = 0;
    WireFaults faults;
    Direction(char d, uint64_t seed) : dir(d), faults(seed) {}
};

class HalfDuplexWire
{
public:
    HalfDuplexWire(int64_t charNs, uint64_t seed);

    Direction toSlave, toMaster;

    // A byte an end sent at `t` goes on the wire after what is queued in its
    // direction; `misread` garbles it (the ends' settings differ). Counts go
    // to *stats. senderCharNs: the character time at the sender's own rate,
    // which times its bytes while the ends differ (0: the wire's).
    void schedule(Direction &d, uint8_t byte, int64_t t, bool misread, double noise, double drop, LineStats *stats,
                  int64_t senderCharNs = 0);
    // The earliest byte due in either direction; `otherwise` if none is queued.
    int64_t nextDue(int64_t otherwise) const;

private:
    void push(Direction &d, WireByte b, LineStats *stats);

    const int64_t charNs_;
};

} // namespace lnline

#endif
