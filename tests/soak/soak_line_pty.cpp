// The bare pseudo-terminal line, for a tree without the line emulator.
#include "soak_line.h"

namespace soak {

struct SoakLine::Impl
{
    // Borrowed, not owned. connect() must come before pullCable() and plugCable(), which use it
    // unchecked.
    lnsim::Simulator *sim = nullptr;
};

SoakLine::SoakLine() : impl_(new Impl) {}
SoakLine::~SoakLine() = default;

// The format, seed and log path go unused: the simulator's own pseudo-terminal is the whole line.
bool SoakLine::connect(lnsim::Simulator &sim, const lnserial::LineFormat &, uint32_t, const std::string &,
                       std::string *hostDevice, std::string *error)
{
    impl_->sim = &sim;
    if (!sim.openPty(error))
        return false;
    *hostDevice = sim.devicePath();
    return true;
}

bool SoakLine::emulated() const { return false; }
void SoakLine::pullCable() { impl_->sim->stop(); }
void SoakLine::plugCable() { impl_->sim->start(); }
// With no bytes in reach, the rates are dropped; callers can ask emulated() first.
void SoakLine::setNoise(double) {}
void SoakLine::setDrop(double) {}
void SoakLine::vanishHost() {}
void SoakLine::returnHost() {}
std::string SoakLine::describe() const { return "pty pair"; }

} // namespace soak
