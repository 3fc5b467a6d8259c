// The line over ln-line's emulator: wire timing at the soak's rate and
// format, and the cable and adapter faults acting on the bytes.
#include "soak_line.h"

#include "line_emulator.h"

#include <cstdlib>
#include <unistd.h>

namespace soak {

struct SoakLine::Impl
{
    std::unique_ptr<lnline::LineEmulator> line;
    std::string dir;
    ~Impl()
    {
        line.reset();  // removes its links
        if (!dir.empty())
            rmdir(dir.c_str());
    }
};

SoakLine::SoakLine() : impl_(new Impl) {}
SoakLine::~SoakLine() = default;

bool SoakLine::connect(lnsim::Simulator &sim, const lnserial::LineFormat &format, uint32_t seed,
                       const std::string &logPath, std::string *hostDevice, std::string *error)
{
    char dir[] = "/tmp/ln-soak-line.XXXXXX";
    if (!mkdtemp(dir)) {
        *error = "cannot make a directory for the line's links";
        return false;
    }
    impl_->dir = dir;
    lnline::LineOptions o;
    o.format = format;
    o.seed = seed;
    o.logPath = logPath;
    // A pty takes no parity bit, and the controller's set-up refuses one:
    // it opens its end with none, and the line keeps the format's timing.
    o.checkSettings = false;
    impl_->line.reset(new lnline::LineEmulator(o));
    if (!impl_->line->start(impl_->dir + "/host", impl_->dir + "/controller", error))
        return false;
    if (!sim.openDevice(impl_->line->slaveLink(), format.baud, 'N', format.stopBits, error))
        return false;
    *hostDevice = impl_->line->masterLink();
    return true;
}

bool SoakLine::emulated() const { return true; }
void SoakLine::pullCable() { impl_->line->pullCable(); }
void SoakLine::plugCable() { impl_->line->plugCable(); }
void SoakLine::setNoise(double rate) { impl_->line->setNoise(rate); }
void SoakLine::setDrop(double rate) { impl_->line->setDrop(rate); }
void SoakLine::vanishHost() { impl_->line->vanishMaster(); }
void SoakLine::returnHost() { impl_->line->returnMaster(); }
std::string SoakLine::describe() const { return "ln-line"; }

} // namespace soak
