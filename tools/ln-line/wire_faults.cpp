/*
 * Decides what becomes of a byte on the wire: seeded drops, flips and strays, and fixed
 * distortions for collisions and mismatched settings.
 */
#include "wire_faults.h"

namespace lnline {

double WireFaults::unit()
{
    // 53 random bits: the same doubles from the same seed everywhere.
    return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
}

ByteFate WireFaults::fate(uint8_t byte, double noise, double drop)
{
    const double dropDraw = unit(), noiseDraw = unit();
    const uint64_t shape = rng_();
    ByteFate f;
    f.byte = byte;
    if (dropDraw < drop) {
        f.dropped = true;
    } else if (noiseDraw < noise) {
        // Separate bits of one draw: bit 0 chooses insert or flip, bits 1 to 3 the flipped bit,
        // bits 8 to 15 the stray.
        f.inserted = (shape & 1) != 0;
        f.flipped = !f.inserted;
        if (f.flipped)
            f.byte = static_cast<uint8_t>(byte ^ (1u << ((shape >> 1) & 7)));
        f.stray = static_cast<uint8_t>(shape >> 8);
    }
    return f;
}

uint8_t Collided(uint8_t byte)
{
    return static_cast<uint8_t>(~byte);
}

uint8_t Misread(uint8_t byte)
{
    // Rotating keeps the number of ones and the XOR changes it by one, so the result always
    // differs: 0x00 gives 0x80.
    return static_cast<uint8_t>(((byte << 1) | (byte >> 7)) ^ 0x80);
}

} // namespace lnline
