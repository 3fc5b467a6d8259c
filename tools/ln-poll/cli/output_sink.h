// Standard output and error that never hold the poll loop: to a pipe, a
// socket or a terminal whose reader stopped reading, a write would block
// the cycle (and with it the server's view of the controller). Each line
// goes out whole or, finding no room, is dropped and counted; a line cut by
// a full pipe is finished before the next one. Files are left as they are.
#ifndef LN_POLL_OUTPUT_SINK_H
#define LN_POLL_OUTPUT_SINK_H

#include <string>

namespace lnpoll {

// Puts stdout and stderr (the FILE variables) on writers that never wait.
// After a capture took standard output, so that what it left there is used.
void MakeOutputNonBlocking();
// Lines dropped so far on standard output and on standard error.
long DroppedOutputLines();
long DroppedErrorLines();
// One line for the summary, or empty when nothing was dropped.
std::string DroppedLinesSummary();

}  // namespace lnpoll

#endif
