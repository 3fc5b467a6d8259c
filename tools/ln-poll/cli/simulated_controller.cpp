/*
 * Runs a simulator on a pseudo-terminal inside the process, and keeps it in sim_ once that
 * terminal is open.
 */
#include "simulated_controller.h"

#include "ln_sim.h"

namespace lnpoll {

SimulatedController::SimulatedController() = default;
// Defined here because deleting sim_ needs the full Simulator type, which the header only
// forward-declares.
SimulatedController::~SimulatedController() = default;

bool SimulatedController::start(const std::set<int> &stations, int baud, std::string *message)
{
    lnsim::Options so;
    so.stations.assign(stations.begin(), stations.end());
    so.live = true;
    so.baud = baud;
    std::unique_ptr<lnsim::Simulator> sim(new lnsim::Simulator(so));
    if (!sim->openPty(message)) {
        *message = "cannot start the simulated controller: " + *message;
        return false;
    }
    // Reached only once openPty() has succeeded, so a failed start leaves sim_ and devicePath() as
    // they were.
    sim_ = std::move(sim);
    return true;
}

std::string SimulatedController::devicePath() const
{
    return sim_ ? sim_->devicePath() : std::string();
}

}  // namespace lnpoll
