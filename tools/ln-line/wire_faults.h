// What the wire does to one byte: each byte draws the same amount from its
// direction's generator, so a seed gives the same faults at the same bytes
// however the two directions interleave.
#ifndef LN_LINE_WIRE_FAULTS_H
#define LN_LINE_WIRE_FAULTS_H

#include <cstdint>
#include <random>

namespace lnline {

struct ByteFate
{
    bool dropped = false;
    bool flipped = false;   // one bit flipped
    bool inserted = false;  // a stray byte follows it
    uint8_t byte = 0;       // the byte as it arrives (flipped or not)
    uint8_t stray = 0;      // the inserted byte
};

class WireFaults
{
public:
    explicit WireFaults(uint64_t seed) : rng_(seed) {}
    // Drop wins over noise; noise is a flipped bit or an inserted byte, half each.
    ByteFate fate(uint8_t byte, double noise, double drop);

private:
    double unit();
    std::mt19937_64 rng_;
};

// A byte sent while the other end sends too: both are destroyed.
uint8_t Collided(uint8_t byte);
// A byte received at another rate or format than it was sent: its bits are
// sampled in the wrong places. Never the byte itself.
uint8_t Misread(uint8_t byte);

} // namespace lnline

#endif
