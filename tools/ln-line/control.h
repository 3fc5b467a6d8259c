// The commands ln-line takes at run time, one a line (from its control FIFO):
//   pull | plug | vanish | return | echo on|off | noise RATE | drop RATE |
//   latency N MS
#ifndef LN_LINE_CONTROL_H
#define LN_LINE_CONTROL_H

#include "line_emulator.h"

#include <string>

namespace lnline {

// Carries out one command; false with a one-line *error for one it does not
// know, one with words missing or left over, a value out of its range, or one
// it cannot carry out.
// Blank lines and lines starting with '#' are ignored.
bool ApplyCommand(LineEmulator &line, const std::string &command, std::string *error);

} // namespace lnline

#endif
