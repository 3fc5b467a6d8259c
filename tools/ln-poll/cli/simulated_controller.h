// --simulate: the simulated controller, on a pseudo-terminal inside ln-poll's
// process. A file of its own, whose header names nothing of ln-sim's: ln-sim
// has an Options and an AreaKind of its own, and they meet ln-poll's nowhere.
#ifndef LN_POLL_SIMULATED_CONTROLLER_H
#define LN_POLL_SIMULATED_CONTROLLER_H

#include <memory>
#include <set>
#include <string>

namespace lnsim {
class Simulator;
}

namespace lnpoll {

class SimulatedController
{
public:
    SimulatedController();
    ~SimulatedController();
    SimulatedController(const SimulatedController &) = delete;
    SimulatedController &operator=(const SimulatedController &) = delete;

    // Answers each of `stations`, timed for `baud`; false with a message.
    bool start(const std::set<int> &stations, int baud, std::string *message);
    // The pseudo-terminal to poll; empty before start().
    std::string devicePath() const;

private:
    std::unique_ptr<lnsim::Simulator> sim_;
};

}  // namespace lnpoll

#endif
