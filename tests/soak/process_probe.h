// What the soak watches for growth: the process's resident memory, and the
// driver's per-station cache (its extendList), read from the loaded driver.
#ifndef LN_SOAK_PROCESS_PROBE_H
#define LN_SOAK_PROCESS_PROBE_H

#include <cstdint>

namespace soak {

int64_t ResidentKiB();
// Records in the extendList of the driver loaded at handle (from dlopen);
// -1 when the driver object cannot be found. Call it from the cycle thread.
int64_t ExtendListSize(void *handle);

} // namespace soak

#endif
