// The line between host and controller. Over the line emulator when the
// tree has it: noise, dropped bytes, a pulled cable and a vanishing device
// act on the bytes. Without it, a bare pseudo-terminal pair, and the cable
// faults fall back to a controller that stops answering.
#ifndef LN_SOAK_SOAK_LINE_H
#define LN_SOAK_SOAK_LINE_H

#include "line_format.h"
#include "ln_sim.h"

#include <cstdint>
#include <memory>
#include <string>

namespace soak {

class SoakLine
{
public:
    SoakLine();
    ~SoakLine();

    // Joins the simulator to the line; *hostDevice is what the host opens.
    bool connect(lnsim::Simulator &sim, const lnserial::LineFormat &format, uint32_t seed,
                 const std::string &logPath, std::string *hostDevice, std::string *error);
    bool emulated() const;    // noise, drop and vanish act on the bytes
    void pullCable();
    void plugCable();
    void setNoise(double rate);  // chance per byte
    void setDrop(double rate);
    void vanishHost();           // the host's device disappears, then returns
    void returnHost();
    std::string describe() const;  // what the line is, for the report

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace soak

#endif
