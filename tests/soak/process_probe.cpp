/*
 * Samples two growth figures on Linux, resident memory from /proc and the record count of the
 * loaded driver; both give -1 when the figure cannot be had.
 */
#include "process_probe.h"

#include "driver_common.h"

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace soak {

int64_t ResidentKiB()
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long size = 0, resident = 0;
    const int n = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    // statm counts in pages: 500 resident pages of 4096 bytes give 2000 KiB.
    return n == 2 ? int64_t(resident) * sysconf(_SC_PAGESIZE) / 1024 : -1;
}

int64_t ExtendListSize(void *handle)
{
    void *symbol = handle ? dlsym(handle, "PLC_driver") : nullptr;
    if (!symbol)
        return -1;
    Korlund_LN_Series *driver = static_cast<Korlund_LN_Series *>(symbol);
    // Host threads reading the mirror add records under this lock.
    LockGuard lock(driver->localMutex);
    return driver->extendList.size();
}

} // namespace soak
