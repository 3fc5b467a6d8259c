// Shrunk schedules that once broke the promise; each must keep it now.
#ifndef LN_SIMULATION_REGRESSIONS_H
#define LN_SIMULATION_REGRESSIONS_H

#include <vector>

namespace sim {

extern const std::vector<const char *> kRegressions;

} // namespace sim

#endif
